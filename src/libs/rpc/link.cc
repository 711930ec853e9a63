/*
 * Moves length-prefixed frames over one socket, optionally through a TlsChannel. FrameReader
 * serves a single reader: it keeps a 64 KiB buffer and reads the rest of a large frame straight
 * into the frame. Link is the sending side, shared under mu_. Send frames the data, seals it when
 * a channel is set, then writes it at once when nothing is pending, or queues it for a writer
 * thread started on first need. Closing records the first reason, drops queued frames, shuts the
 * socket down and wakes the writer, which the destructor joins.
 */
#include "libs/rpc/link.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "libs/rpc/options.h"

namespace halyard::rpc {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

// Writes the big-endian four-byte length; for example, 300 gives 0x00 0x00 0x01 0x2c. Only the low
// 32 bits of n are written.
std::string FramePrefix(size_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * (3 - i))) & 0xff);
  return out;
}

FrameReader::FrameReader(int fd, TlsChannel* channel)
    : fd_(fd), channel_(channel), buf_(kReadChunk) {}

Result<size_t> FrameReader::readSome(char* buf, size_t cap, Deadline deadline) {
  // With a channel the bytes come through it; without one they are read from the socket directly.
  if (channel_ != nullptr) return channel_->Read(buf, cap, deadline);
  return ReadSome(fd_, buf, cap, deadline);
}

Status FrameReader::fill(Deadline deadline) {
  if (begin_ > 0) {
    // Unread bytes move to the front so the read below can fill the whole free tail of the buffer.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  Result<size_t> n = readSome(buf_.data() + end_, buf_.size() - end_, deadline);
  if (!n.ok()) return n.status();
  // A read of zero bytes means the peer has closed, and it is reported as an error, not as an
  // empty frame.
  if (*n == 0) return Status::Error("EOF");
  end_ += *n;
  return Status::OK();
}

Status FrameReader::Next(std::string* frame, Deadline deadline) {
  while (end_ - begin_ < 4) {
    if (Status s = fill(deadline); !s.ok()) return s;
  }
  size_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<uint8_t>(buf_[begin_ + i]);
  // The limit is checked before any byte of the body is read or allocated.
  if (n > kMaxFrame) {
    return Status::Error("frame of " + std::to_string(n) + " bytes is over the limit of " +
                         std::to_string(kMaxFrame));
  }
  begin_ += 4;
  // The buffer may already hold part or all of this frame, plus bytes of later frames, which stay
  // for the next call.
  const size_t have = std::min(n, end_ - begin_);
  frame->assign(buf_.data() + begin_, have);
  begin_ += have;
  // If the frame is longer than what was buffered, the buffer is now empty, so reading the rest
  // directly skips no buffered bytes.
  if (begin_ == end_) begin_ = end_ = 0;
  // The rest of a large frame goes straight into the frame, not through the buffer. The frame
  // grows by at most its size so far at each step, so memory follows the bytes that came.
  size_t got = frame->size();
  while (got < n) {
    // For example, with n = 1 MiB and 10 KiB already buffered, the frame grows to 74 KiB, then
    // 148, 296 and 592 KiB, and finally 1 MiB.
    if (got == frame->size()) frame->resize(std::min(n, got + std::max(got, kReadChunk)));
    Result<size_t> r = readSome(frame->data() + got, frame->size() - got, deadline);
    if (!r.ok()) return r.status();
    if (*r == 0) return Status::Error("EOF");
    got += *r;
  }
  return Status::OK();
}

Link::Link(UniqueFd fd) : fd_(std::move(fd)) {}

Link::~Link() {
  std::thread writer;
  {
    // The writer thread is moved out under mu_ and joined after the lock is released, because
    // writeLoop needs mu_ to see closed_ and exit.
    MutexLock lock(mu_);
    closeLocked(Status::Error("closed"));
    writer = std::move(writer_);
  }
  if (writer.joinable()) writer.join();
}

void Link::Secure(std::unique_ptr<TlsChannel> channel) {
  MutexLock lock(mu_);
  channel_ = std::move(channel);
}

TlsChannel* Link::channel() const {
  MutexLock lock(mu_);
  return channel_.get();
}

bool Link::Send(std::string_view head, std::string body) {
  // The prefix counts the plaintext of head and body. With a channel, the prefix is sealed
  // together with them.
  const std::string prefix = FramePrefix(head.size() + body.size());
  Frame frame;
  MutexLock lock(mu_);
  if (closed_) return false;
  if (channel_ != nullptr) {
    if (Status s = channel_->Seal({prefix, head, body}, &frame.body); !s.ok()) {
      // A sealing error closes the link, so every later Send also returns false.
      closeLocked(s);
      return false;
    }
    std::string().swap(body);  // the plaintext of a large frame is not kept while it waits
  } else {
    frame.head = prefix;
    frame.head.append(head);
    frame.body = std::move(body);
  }
  // writing_ is true while the writer holds a batch outside the lock, and a direct write then
  // could overtake that batch.
  if (!writing_ && queue_.empty()) {
    // Nothing is in flight, so writing directly keeps the order. The socket nearly always has
    // room, which saves waking the writer thread; a non-blocking send never waits on the peer.
    const iovec pieces[2] = {{frame.head.data(), frame.head.size()},
                             {frame.body.data(), frame.body.size()}};
    Result<size_t> sent = SendNow(fd_.get(), pieces);
    if (!sent.ok()) {
      closeLocked(sent.status());
      return false;
    }
    size_t n = *sent;
    if (n == frame.head.size() + frame.body.size()) return true;
    // After a partial send only the unsent tail is queued. For example, with a 10-byte head, a
    // 100-byte body and 30 bytes sent, the head becomes empty and the last 80 body bytes remain.
    const size_t from_head = std::min(n, frame.head.size());
    frame.head.erase(0, from_head);
    frame.body.erase(0, n - from_head);
  }
  queued_bytes_ += frame.head.size() + frame.body.size();
  // queued_bytes_ counts bytes queued or being written. Going over kMaxQueued closes the link
  // instead of letting the queue grow.
  if (queued_bytes_ > kMaxQueued) {
    closeLocked(Status::Error("the peer does not read: " + std::to_string(queued_bytes_) +
                              " bytes waiting to be sent"));
    return false;
  }
  queue_.push_back(std::move(frame));
  // The writer thread starts with the first queued frame and is only woken after that. If it
  // cannot start, the link closes so the frame is not left waiting.
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { writeLoop(); });
    } catch (const std::system_error& e) {
      closeLocked(Status::Error(std::string("cannot start the writer thread: ") + e.what()));
      return false;
    }
  } else {
    wake_writer_.notify_one();
  }
  return true;
}

void Link::Close(const Status& reason) {
  MutexLock lock(mu_);
  closeLocked(reason);
}

void Link::closeLocked(const Status& reason) {
  if (closed_) return;
  closed_ = true;
  // Only the first reason is kept, and an OK reason becomes "closed", so the reason after closing
  // is always an error.
  reason_ = reason.ok() ? Status::Error("closed") : reason;
  queue_.clear();
  queued_bytes_ = 0;
  ShutdownBoth(fd_.get());
  // Wakes the writer so it sees closed_ and returns.
  wake_writer_.notify_all();
}

Status Link::CloseReason() const {
  MutexLock lock(mu_);
  return reason_;
}

void Link::writeLoop() {
  std::vector<Frame> batch;
  std::vector<iovec> pieces;
  for (;;) {
    {
      MutexLock lock(mu_);
      // writing_ is cleared before waiting, so Send may write directly while the queue is empty.
      writing_ = false;
      while (queue_.empty() && !closed_) lock.Wait(wake_writer_);
      if (closed_) return;
      // The whole queue is taken in one swap and written with one gathered write outside the lock,
      // so Send can keep queuing meanwhile.
      batch.swap(queue_);
      writing_ = true;
    }
    pieces.clear();
    size_t batch_bytes = 0;
    for (Frame& f : batch) {
      batch_bytes += f.head.size() + f.body.size();
      pieces.push_back({f.head.data(), f.head.size()});
      pieces.push_back({f.body.data(), f.body.size()});
    }
    const Status written = WriteAllv(fd_.get(), pieces);
    batch.clear();
    if (!written.ok()) {
      // Close takes mu_ itself, which is not held at this point.
      Close(written);
      return;
    }
    MutexLock lock(mu_);
    if (!closed_) queued_bytes_ -= batch_bytes;  // Close already zeroed it
  }
}

}  // namespace halyard::rpc
