// RPC frames from an authenticated peer: the bytes are the decrypted stream of one connection.
//  1. A FrameReader reads them from a pipe. Its frames and its final error match a plain model of
//     the framing (4-byte big-endian length, at most kMaxFrame), and no allocation made while
//     reading is larger than the bytes that came can explain (an announced length reserves
//     nothing).
//  2. ParseEnvelope takes each frame; an envelope written again with RequestHead or ResponseHead
//     parses to the same fields.
//  3. When it holds a request, the same stream goes through a TLS connection to a Server on
//     127.0.0.1 serving a small test service. Every well-formed request gets exactly one
//     response, the one its method gives when called directly (or the documented error of an
//     unknown service or method); a frame that is not a well-formed request closes the
//     connection. The connection is kept for the next input while it stays usable: a handshake
//     per input would make the runs ten times slower.
#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "libs/rpc/envelope.h"
#include "libs/rpc/link.h"
#include "libs/rpc/options.h"
#include "libs/rpc/server.h"
#include "libs/rpc/socket.h"
#include "libs/rpc/tls_channel.h"
#include "libs/unique_fd.h"
#include "proto/call.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;

// Streams up to this size fit the pipe at once (the pipe is grown to it).
constexpr size_t kMaxStream = 1 << 20;
constexpr std::string_view kSecret = "fuzz-secret";
// Only a broken server makes a wait this long.
constexpr auto kWait = 5s;

// ---- the largest allocation of the fuzzing thread while it reads frames -----------------------

thread_local bool tracking = false;
size_t largest_allocation = 0;  // written only while `tracking`, by the fuzzing thread

void onMalloc(const volatile void*, size_t size) {
  if (tracking) largest_allocation = std::max(largest_allocation, size);
}
void onFree(const volatile void*) {}

// ---- the model of the framing -----------------------------------------------------------------

enum class StreamEnd { kClean, kPartial, kOverLimit };

struct Framing {
  std::vector<std::string_view> frames;
  StreamEnd end = StreamEnd::kClean;
};

Framing splitFrames(std::string_view stream) {
  Framing out;
  for (;;) {
    if (stream.empty()) return out;
    if (stream.size() < 4) {
      out.end = StreamEnd::kPartial;
      return out;
    }
    uint64_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<uint8_t>(stream[i]);
    if (n > rpc::kMaxFrame) {
      out.end = StreamEnd::kOverLimit;
      return out;
    }
    if (stream.size() - 4 < n) {
      out.end = StreamEnd::kPartial;
      return out;
    }
    out.frames.push_back(stream.substr(4, n));
    stream.remove_prefix(4 + n);
  }
}

// ---- 1 and 2: the reader and the envelope parser ----------------------------------------------

// The stream in a pipe whose write end is closed.
UniqueFd pipeOf(std::string_view stream) {
  int fds[2];
  FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0, "pipe2");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  FUZZ_CHECK(::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(kMaxStream)) >= 0,
             "F_SETPIPE_SZ");
  while (!stream.empty()) {
    const ssize_t n = ::write(write_end.get(), stream.data(), stream.size());
    FUZZ_CHECK(n > 0, "write to the pipe");
    stream.remove_prefix(static_cast<size_t>(n));
  }
  return read_end;
}

void checkReader(std::string_view stream, const Framing& model) {
  UniqueFd fd = pipeOf(stream);
  largest_allocation = 0;
  tracking = true;
  std::vector<std::string> frames;
  Status end;
  {
    rpc::FrameReader reader(fd.get());
    for (;;) {
      std::string frame;
      end = reader.Next(&frame);
      if (!end.ok()) break;
      frames.push_back(std::move(frame));
    }
  }
  tracking = false;
  // The reader's own 64 KiB buffer, and a frame that at most doubles what has arrived, rounded
  // up by the string's growth.
  FUZZ_CHECK(largest_allocation <= (size_t{256} << 10) + 4 * stream.size(),
             "an allocation beyond what the bytes that came explain");
  FUZZ_CHECK(frames.size() == model.frames.size(), "the reader's frames are the model's");
  for (size_t i = 0; i < frames.size(); ++i) {
    FUZZ_CHECK(frames[i] == model.frames[i], "the reader's frames are the model's");
  }
  if (model.end == StreamEnd::kOverLimit) {
    FUZZ_CHECK(end.message().starts_with("frame of "), "a length over kMaxFrame is refused");
  } else {
    FUZZ_CHECK(end.message() == "EOF", "the stream ends with EOF");
  }
}

bool sameEnvelope(const rpc::Envelope& a, const rpc::Envelope& b) {
  return a.kind == b.kind && a.seq == b.seq && a.method == b.method && a.error == b.error &&
         a.value == b.value;
}

void checkEnvelope(std::string_view frame) {
  Result<rpc::Envelope> env = rpc::ParseEnvelope(frame);
  if (!env.ok()) {
    FUZZ_CHECK(env.status().message().starts_with("malformed frame: "), "error text");
    return;
  }
  FUZZ_CHECK(!env->value.empty(), "an envelope has a value");
  const std::string rewritten =
      env->kind == rpc::Kind::kRequest
          ? rpc::RequestHead(env->seq, env->method) + std::string(env->value)
          : rpc::ResponseHead(env->seq,
                              env->error ? Status::Error(std::string(*env->error)) : Status::OK()) +
                std::string(env->value);
  Result<rpc::Envelope> again = rpc::ParseEnvelope(rewritten);
  FUZZ_CHECK(again.ok(), "a written envelope parses");
  FUZZ_CHECK(sameEnvelope(*env, *again), "a written envelope parses to the same fields");
}

// ---- 3: a Server -------------------------------------------------------------------------------

std::vector<rpc::Service> testServices() {
  rpc::Service logic("Logic");
  proto::Method<proto::EmptyArgs, proto::EmptyReply>(
      logic, "Ping", [](const proto::EmptyArgs&, proto::EmptyReply*) { return Status::OK(); });
  rpc::Service test("Test");
  proto::Method<std::string, std::string>(test, "Echo",
                                          [](const std::string& in, std::string* out) {
                                            *out = in;
                                            return Status::OK();
                                          });
  proto::Method<model::CrontabTask, model::CrontabTask>(
      test, "Task", [](const model::CrontabTask& in, model::CrontabTask* out) {
        *out = in;
        return Status::OK();
      });
  proto::Method<std::string, bool>(
      test, "Fail", [](const std::string& text, bool*) { return Status::Error(text); });
  proto::Method<int64_t, proto::Bytes>(test, "Fill", [](const int64_t& n, proto::Bytes* out) {
    if (n < 0 || n > 4096) return Status::Error("out of range");
    out->data.assign(static_cast<size_t>(n), 'x');
    return Status::OK();
  });
  return {logic, test};
}

// A Server on 127.0.0.1 for the whole run, and the methods it serves for direct calls.
struct Fixture {
  std::map<std::string, rpc::RawHandler, std::less<>> methods;
  std::set<std::string, std::less<>> services;
  std::unique_ptr<rpc::Server> server;
  std::shared_ptr<const rpc::TlsConfig> dialer;
  std::thread serving;

  Fixture() {
    std::vector<rpc::Service> list = testServices();
    for (const rpc::Service& service : list) {
      services.insert(service.name());
      for (const auto& [name, handler] : service.methods()) {
        methods.emplace(service.name() + "." + name, handler);
      }
    }
    rpc::Options options;
    options.secret = std::string(kSecret);
    server = std::make_unique<rpc::Server>(std::move(list), options);
    FUZZ_CHECK(server->Listen("127.0.0.1:0").ok(), "the server listens");
    serving = std::thread([this] { server->Serve(); });
    Result<std::shared_ptr<const rpc::TlsConfig>> config =
        rpc::TlsConfig::Create(rpc::TlsRole::kDialer, kSecret, rpc::kToNode);
    FUZZ_CHECK(config.ok(), "the dialer's TLS settings");
    dialer = std::move(*config);
  }
};

// Never destroyed: the server serves until the process ends.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

struct Response {
  std::optional<std::string> error;
  std::string value;
  friend bool operator==(const Response&, const Response&) = default;
};

// What the server answers to a well-formed request, from the documentation and a direct call.
// (No method here replies with more than a frame holds: making such a reply takes long enough
// to slow every run down, and rpc_test covers it.)
Response expectedResponse(const rpc::Envelope& request) {
  const Fixture& f = fixture();
  const std::string name(request.method);
  auto it = f.methods.find(name);
  if (it == f.methods.end()) {
    const size_t dot = name.find('.');
    const bool known_service =
        dot != std::string::npos && f.services.contains(std::string_view(name).substr(0, dot));
    return {(known_service ? "rpc: unknown method " : "rpc: unknown service ") + name,
            std::string(rpc::kNil)};
  }
  Result<std::string> reply = it->second(request.value);
  if (!reply.ok()) return {reply.status().message(), std::string(rpc::kNil)};
  return {std::nullopt, std::move(*reply)};
}

// One TLS connection to the server, kept from input to input while it stays usable.
struct Connection {
  UniqueFd fd;
  std::unique_ptr<rpc::TlsChannel> channel;
  std::unique_ptr<rpc::FrameReader> reader;
};

std::unique_ptr<Connection> dialServer() {
  Fixture& f = fixture();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  Result<sockaddr_in> addr = rpc::ResolveIPv4("127.0.0.1:" + std::to_string(f.server->Port()),
                                              /*passive=*/false);
  FUZZ_CHECK(addr.ok(), "the server's address");
  auto conn = std::make_unique<Connection>();
  Result<UniqueFd> fd = rpc::DialTcp(*addr, deadline);
  FUZZ_CHECK(fd.ok(), "a connection to the server");
  conn->fd = std::move(*fd);
  Result<std::unique_ptr<rpc::TlsChannel>> channel =
      rpc::TlsChannel::Handshake(conn->fd.get(), *f.dialer, deadline);
  FUZZ_CHECK(channel.ok(), "the handshake with the server");
  conn->channel = std::move(*channel);
  conn->reader = std::make_unique<rpc::FrameReader>(conn->fd.get(), conn->channel.get());
  return conn;
}

// The responses a connection still owes, by sequence number.
using Owed = std::multimap<uint64_t, Response>;

// Reads the next frame; false once the connection has ended. Each response must be owed.
bool readResponse(Connection& conn, Owed& owed, const char* why_waiting) {
  std::string frame;
  const Status s = conn.reader->Next(&frame, std::chrono::steady_clock::now() + kWait);
  if (!s.ok()) {
    FUZZ_CHECK(!s.message().ends_with("i/o timeout"), why_waiting);
    return false;
  }
  Result<rpc::Envelope> env = rpc::ParseEnvelope(frame);
  FUZZ_CHECK(env.ok() && env->kind == rpc::Kind::kResponse, "the server sends responses");
  const Response got{env->error ? std::optional<std::string>(*env->error) : std::nullopt,
                     std::string(env->value)};
  auto [from, to] = owed.equal_range(env->seq);
  auto match = std::find_if(from, to, [&](const auto& entry) { return entry.second == got; });
  FUZZ_CHECK(match != to, "each response answers a request not yet answered, as its method does");
  owed.erase(match);
  return true;
}

void checkServer(std::string_view stream, const Framing& model) {
  Owed owed;
  bool closes = model.end == StreamEnd::kOverLimit;
  for (std::string_view frame : model.frames) {
    Result<rpc::Envelope> env = rpc::ParseEnvelope(frame);
    if (!env.ok() || env->kind != rpc::Kind::kRequest) {
      closes = true;
      break;
    }
    owed.emplace(env->seq, expectedResponse(*env));
  }
  // Without a request the server only reads frames and parses them, as above.
  if (owed.empty()) return;

  static std::unique_ptr<Connection> conn;
  if (conn == nullptr) conn = dialServer();
  std::string sealed;
  FUZZ_CHECK(conn->channel->Seal({stream}, &sealed).ok(), "sealing the stream");
  // The server may close before it has read everything; what it did read is what counts.
  (void)rpc::WriteAll(conn->fd.get(), sealed, std::chrono::steady_clock::now() + kWait);

  if (closes) {
    // Responses to the requests before the bad frame may come or be cut off.
    while (readResponse(*conn, owed, "a bad frame closes the connection")) {
    }
    conn.reset();
    return;
  }
  while (!owed.empty()) {
    FUZZ_CHECK(readResponse(*conn, owed, "every well-formed request gets a response"),
               "every well-formed request gets a response");
  }
  if (model.end == StreamEnd::kPartial) {
    // The server waits for the rest of the frame: end the stream and see that nothing else
    // comes before the server closes.
    ::shutdown(conn->fd.get(), SHUT_WR);
    while (readResponse(*conn, owed, "the end of the stream closes the connection")) {
    }
    conn.reset();
    return;
  }
  // A ping with the last sequence number: anything before its response is a response too many.
  const std::string ping = rpc::RequestHead(UINT64_MAX, rpc::kPingService) + "\x80";
  owed.emplace(UINT64_MAX, expectedResponse(*rpc::ParseEnvelope(ping)));
  sealed.clear();
  FUZZ_CHECK(conn->channel->Seal({rpc::FramePrefix(ping.size()), ping}, &sealed).ok(),
             "sealing the ping");
  FUZZ_CHECK(rpc::WriteAll(conn->fd.get(), sealed, std::chrono::steady_clock::now() + kWait).ok(),
             "sending the ping");
  FUZZ_CHECK(readResponse(*conn, owed, "the ping gets a response"), "the ping gets a response");
  FUZZ_CHECK(owed.empty(), "no response too many");
}

}  // namespace
}  // namespace halyard

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(halyard::onMalloc, halyard::onFree);
  halyard::fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > halyard::kMaxStream) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const halyard::Framing model = halyard::splitFrames(stream);
  halyard::checkReader(stream, model);
  for (std::string_view frame : model.frames) halyard::checkEnvelope(frame);
  halyard::checkServer(stream, model);
  return 0;
}
