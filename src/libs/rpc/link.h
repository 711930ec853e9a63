// The framed byte stream under both ends of a connection: frames are a 4-byte big-endian
// length followed by that many bytes, carried inside the connection's TLS channel. FrameReader
// reads them (one reader thread per connection); Link writes them from any thread and closes the
// connection.
#pragma once

#include <condition_variable>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/rpc/options.h"
#include "libs/rpc/socket.h"
#include "libs/rpc/tls_channel.h"
#include "libs/status.h"
#include "libs/thread_annotations.h"
#include "libs/unique_fd.h"

namespace halyard::rpc {

// Reads frames from a TLS channel (or, without one, straight from the socket) through a buffer,
// so that a burst of small frames costs one read. A frame's buffer grows as its bytes arrive: an
// announced length reserves nothing. Not thread-safe: one reader at a time. Owns neither.
class FrameReader {
 public:
  explicit FrameReader(int fd, TlsChannel* channel = nullptr);

  // Reads the next frame body into `*frame`. Errors: "EOF" at the end of the stream, read and
  // TLS errors, a length over kMaxFrame, "read: i/o timeout" after `deadline`. After an error
  // the stream is unusable.
  Status Next(std::string* frame, Deadline deadline = std::nullopt);

 private:
  // Reads more bytes into the buffer.
  Status fill(Deadline deadline);
  Result<size_t> readSome(char* buf, size_t cap, Deadline deadline);

  int fd_;
  TlsChannel* channel_;
  std::vector<char> buf_;
  size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  size_t end_ = 0;
};

// The 4-byte big-endian length prefix of a frame of `n` bytes.
std::string FramePrefix(size_t n);

// Owns a connected socket and its TLS channel, and writes frames to it. Send never waits on the
// network: it writes what the socket takes at once and leaves the rest to a writer thread,
// started the first time the socket's buffer is full. Thread-safe.
class Link {
 public:
  static constexpr size_t kMaxQueued = 4 * kMaxFrame;

  explicit Link(UniqueFd fd);
  // Closes the link, waits for the writer thread, closes the socket.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The socket, for the reader and the handshake. Stays open until the Link is destroyed.
  int fd() const { return fd_.get(); }

  // Takes the channel of a finished handshake: every later frame is sealed by it. Call once,
  // before the first Send. Until then frames go out in the clear (raw test peers only).
  void Secure(std::unique_ptr<TlsChannel> channel) EXCLUDES(mu_);
  // The channel given to Secure, for the reader; null before.
  TlsChannel* channel() const EXCLUDES(mu_);

  // Queues the frame `head` + `body` (the length prefix is added here), sealed by the channel.
  // Frames of concurrent senders never interleave. False, with the frame dropped, once the link
  // is closed. A peer that leaves more than kMaxQueued bytes unread gets the connection closed.
  bool Send(std::string_view head, std::string body) EXCLUDES(mu_);

  // Shuts the socket down both ways: the reader sees end of stream, the peer sees the connection
  // end, queued frames are dropped. The first reason is kept. Idempotent.
  void Close(const Status& reason) EXCLUDES(mu_);

  // Ok while open; then the reason of the first Close.
  Status CloseReason() const EXCLUDES(mu_);

 private:
  struct Frame {
    std::string head;  // prefix + envelope head
    std::string body;
  };

  void closeLocked(const Status& reason) REQUIRES(mu_);
  void writeLoop() EXCLUDES(mu_);

  const UniqueFd fd_;
  mutable Mutex mu_;
  // Seals under mu_, so that records leave in the order they were sealed.
  std::unique_ptr<TlsChannel> channel_ GUARDED_BY(mu_);
  std::condition_variable wake_writer_;
  std::vector<Frame> queue_ GUARDED_BY(mu_);  // frames for the writer thread, in order
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;   // in queue_ and in the batch being written
  bool writing_ GUARDED_BY(mu_) = false;      // the writer thread is writing a batch
  bool closed_ GUARDED_BY(mu_) = false;
  Status reason_ GUARDED_BY(mu_);
  std::thread writer_ GUARDED_BY(mu_);
};

}  // namespace halyard::rpc
