// Throughput and latency of the RPC transport on loopback: Logic.Ping with 1, 4 and 16 callers
// over one shared connection and over a connection each, a small call through the pool, the p99
// of calls paced at 1,000 per second, the round trip of a 1 MiB bytes reply, and the time of a
// first call, dial and TLS handshake included. The reference is a bare TCP ping-pong of the same
// size on the same machine.
//
//   build/release/bin/rpc_bench [seconds per figure, default 2]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "libs/rpc/rpc.h"
#include "load_loop.h"
#include "proto/call.h"

using halyard::bench::Clock;
using halyard::bench::closedLoop;
using halyard::bench::Figures;
using halyard::bench::micros;
using halyard::bench::Nanos;
using halyard::bench::percentile;

namespace {

using halyard::Status;
using namespace halyard::rpc;

// One caller starting a call every 1/`rate` seconds (or at once when it is behind). Latency
// counts from the call's actual start, so the pacing thread's own wake-up delay is left out.
template <class Call>
Figures paced(double rate, double seconds, Call call) {
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const long n = static_cast<long>(rate * seconds);
  std::vector<Nanos> samples;
  samples.reserve(n);
  long failures = 0;
  const auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    const auto scheduled = start + i * period;
    std::this_thread::sleep_until(scheduled);
    const auto begin = Clock::now();
    if (!call()) ++failures;
    samples.push_back(Clock::now() - begin);
  }
  Figures f;
  f.calls_per_second =
      static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
  f.p50 = percentile(samples, 0.50);
  f.p99 = percentile(samples, 0.99);
  f.failures = failures;
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("%-44s %10.0f calls/s   p50 %8.1f us   p99 %8.1f us%s\n", what, f.calls_per_second,
              micros(f.p50), micros(f.p99), f.failures ? "   FAILURES" : "");
}

// A bare TCP echo over loopback: the floor under any RPC round trip.
Figures tcpPingPong(size_t size, double seconds) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("tcp reference");
    std::exit(1);
  }
  std::thread echo([listener, size] {
    int fd = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf(size, '\0');
    for (;;) {
      size_t got = 0;
      while (got < size) {
        const ssize_t n = ::read(fd, buf.data() + got, size - got);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        got += static_cast<size_t>(n);
      }
      if (::write(fd, buf.data(), size) != static_cast<ssize_t>(size)) break;
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("tcp reference connect");
    std::exit(1);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string msg(size, 'x');
  Figures f = closedLoop(1, seconds, [&] {
    if (::write(fd, msg.data(), size) != static_cast<ssize_t>(size)) return false;
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, msg.data() + got, size - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  });
  ::close(fd);
  echo.join();
  ::close(listener);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;

  Service logic("Logic");
  halyard::proto::Method<halyard::proto::EmptyArgs, halyard::proto::EmptyReply>(
      logic, "Ping",
      [](const halyard::proto::EmptyArgs&, halyard::proto::EmptyReply*) { return Status::OK(); });
  Service bench("Bench");
  halyard::proto::Method<std::string, std::string>(bench, "Echo",
                                                   [](const std::string& in, std::string* out) {
                                                     *out = in;
                                                     return Status::OK();
                                                   });
  halyard::proto::Method<int64_t, halyard::proto::Bytes>(
      bench, "Blob", [](const int64_t& n, halyard::proto::Bytes* out) {
        out->data.assign(static_cast<size_t>(n), 'b');
        return Status::OK();
      });
  Options options;
  options.secret = "bench-secret";
  Server server({logic, bench}, options);
  if (Status s = server.Listen("127.0.0.1:0"); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  std::thread serving([&] { server.Serve(); });
  const std::string addr = "127.0.0.1:" + std::to_string(server.Port());

  // Every call but Logic.Ping writes an "rpc call" line to standard error; it goes to
  // /dev/null here, so the figures include formatting and writing it but not a terminal.
  const int saved_stderr = ::dup(STDERR_FILENO);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDERR_FILENO);

  Pool pool(options);
  const std::string payload(32, 'p');
  auto echo = [&] {
    std::string reply;
    return halyard::proto::Call(pool, addr, "Bench.Echo", payload, &reply).ok() &&
           reply.size() == payload.size();
  };
  auto ping = [&] {
    halyard::proto::EmptyReply reply;
    return halyard::proto::Call(pool, addr, "Logic.Ping", halyard::proto::EmptyArgs{}, &reply).ok();
  };
  (void)closedLoop(4, 0.3, echo);  // warm-up: connection, worker threads

  std::printf("rpc_bench: loopback, %u cores, %.1f s per figure\n",
              std::thread::hardware_concurrency(), seconds);
  std::printf("reference:\n");
  print("  bare TCP ping-pong, 32+5 bytes, 1 caller", tcpPingPong(37, seconds));
  std::printf("pool calls:\n");
  print("  Bench.Echo 32-byte text, 1 caller", closedLoop(1, seconds, echo));
  print("  Bench.Echo 32-byte text, 16 callers", closedLoop(16, seconds, echo));
  for (int callers : {1, 4, 16}) {
    const std::string label =
        "  Logic.Ping, " + std::to_string(callers) + " caller(s), one connection";
    print(label.c_str(), closedLoop(callers, seconds, ping));
  }
  for (int callers : {1, 4, 16}) {
    std::vector<std::unique_ptr<Pool>> own;
    for (int i = 0; i < callers; ++i) own.push_back(std::make_unique<Pool>(options));
    auto own_ping = [&](int caller, long) {
      halyard::proto::EmptyReply reply;
      return halyard::proto::Call(*own[caller], addr, "Logic.Ping", halyard::proto::EmptyArgs{},
                                  &reply)
          .ok();
    };
    (void)closedLoop(callers, 0.2, own_ping);  // dials
    const std::string label =
        "  Logic.Ping, " + std::to_string(callers) + " caller(s), a connection each";
    print(label.c_str(), closedLoop(callers, seconds, own_ping));
  }
  print("  Bench.Echo paced at 1,000 calls/s", paced(1000, std::max(seconds, 3.0), echo));

  std::vector<Nanos> blob;
  long blob_failures = 0;
  for (int i = 0; i < 60; ++i) {
    halyard::proto::Bytes reply;
    const auto begin = Clock::now();
    if (!halyard::proto::Call(pool, addr, "Bench.Blob", int64_t{1} << 20, &reply).ok() ||
        reply.data.size() != (size_t{1} << 20)) {
      ++blob_failures;
    }
    if (i >= 10) blob.push_back(Clock::now() - begin);  // the first ten warm up
  }
  const Nanos blob_p50 = percentile(blob, 0.5);
  const Nanos blob_p99 = percentile(blob, 0.99);
  std::printf(
      "  Bench.Blob 1 MiB bytes reply round trip          p50 %8.1f us   p99 %8.1f us   "
      "(%.0f MiB/s at p50)%s\n",
      micros(blob_p50), micros(blob_p99), 1e6 / micros(blob_p50),
      blob_failures ? "   FAILURES" : "");

  // A first call: a fresh pool dials, runs the handshake and calls.
  {
    std::vector<Nanos> first;
    long first_failures = 0;
    for (int i = 0; i < 60; ++i) {
      auto fresh = std::make_unique<Pool>(options);
      halyard::proto::EmptyReply reply;
      const auto begin = Clock::now();
      if (!halyard::proto::Call(*fresh, addr, "Logic.Ping", halyard::proto::EmptyArgs{}, &reply)
               .ok()) {
        ++first_failures;
      }
      if (i >= 10) first.push_back(Clock::now() - begin);
    }
    std::printf("  first call (dial + handshake + Logic.Ping)      p50 %8.1f us   p99 %8.1f us%s\n",
                micros(percentile(first, 0.5)), micros(percentile(first, 0.99)),
                first_failures ? "   FAILURES" : "");
  }

  // Decoding alone: proto::Unpack of a 1 MiB bytes value next to the JSON library's own
  // MessagePack reader on the same bytes.
  {
    const std::string packed =
        halyard::proto::Pack(halyard::proto::Bytes{std::string(1 << 20, 'b')});
    std::vector<Nanos> ours;
    std::vector<Nanos> library;
    for (int i = 0; i < 50; ++i) {
      halyard::proto::Bytes out;
      auto begin = Clock::now();
      bool ok = halyard::proto::Unpack(packed, &out).ok();
      ours.push_back(Clock::now() - begin);
      begin = Clock::now();
      nlohmann::json value = nlohmann::json::from_msgpack(packed);
      library.push_back(Clock::now() - begin);
      if (!ok || value.is_discarded()) ++blob_failures;
    }
    std::printf(
        "  Unpack of a 1 MiB bytes value                   p50 %8.1f us   "
        "(reference: the JSON library's reader p50 %.1f us)\n",
        micros(percentile(ours, 0.5)), micros(percentile(library, 0.5)));
  }

  std::fflush(stdout);
  ::dup2(saved_stderr, STDERR_FILENO);
  server.Shutdown();
  serving.join();
  return 0;
}
