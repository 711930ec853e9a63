// RPC handshakes with a peer that does not know the key. The first byte picks the side and how
// the bytes end; the rest is what the peer sends, written to the other end of a socket pair:
//   bit 0: 0 = the bytes go to a listener (TlsChannel::Handshake with a listener's TlsConfig),
//          1 = they are the listener's reply to a dialer;
//   bit 1: 0 = the peer then closes its sending side, 1 = it stays silent, so the handshake ends
//          at its (short) deadline.
// Properties: the handshake never succeeds (the bytes cannot answer this connection's fresh
// key exchange, whatever earlier handshake they were recorded from); after the peer's close it
// ends without waiting for the deadline; a listener reads at most kMaxHandshakeBytes; a listener
// that got nothing says it saw no TLS hello; a dialer that reads the older protocol's hello says
// so, and only then.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "libs/rpc/options.h"
#include "libs/rpc/socket.h"
#include "libs/rpc/tls_channel.h"
#include "libs/unique_fd.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "fuzz-secret";
// What fits the socket pair's buffer at once.
constexpr size_t kMaxBytes = 128 << 10;

struct Configs {
  std::shared_ptr<const rpc::TlsConfig> listener;
  std::shared_ptr<const rpc::TlsConfig> dialer;
};

const Configs& configs() {
  static const Configs* c = [] {
    Result<std::shared_ptr<const rpc::TlsConfig>> listener =
        rpc::TlsConfig::Create(rpc::TlsRole::kListener, kSecret, rpc::kToNode);
    Result<std::shared_ptr<const rpc::TlsConfig>> dialer =
        rpc::TlsConfig::Create(rpc::TlsRole::kDialer, kSecret, rpc::kToNode);
    FUZZ_CHECK(listener.ok() && dialer.ok(), "the TLS settings");
    return new Configs{std::move(*listener), std::move(*dialer)};
  }();
  return *c;
}

void run(uint8_t mode, std::string_view bytes) {
  const bool listener = (mode & 1) == 0;
  const bool silent = (mode & 2) != 0;
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  const int buffer = 4 * static_cast<int>(kMaxBytes);
  (void)::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::string_view left = bytes;
  while (!left.empty()) {
    const ssize_t n = ::send(ours.get(), left.data(), left.size(), MSG_NOSIGNAL);
    FUZZ_CHECK(n > 0, "writing the peer's bytes");
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (!silent) ::shutdown(ours.get(), SHUT_WR);

  // The deadline is met only by a silent peer; for the others it would be a hang.
  const auto deadline = std::chrono::steady_clock::now() + (silent ? 10ms : 5s);
  const rpc::TlsConfig& config = listener ? *configs().listener : *configs().dialer;
  Result<std::unique_ptr<rpc::TlsChannel>> channel =
      rpc::TlsChannel::Handshake(theirs.get(), config, deadline);
  FUZZ_CHECK(!channel.ok(), "a handshake without the key fails");
  const std::string error = channel.status().message();
  FUZZ_CHECK(error.starts_with("handshake: "), "the error names the handshake");
  const bool timed_out =
      error.ends_with("i/o timeout") || error.starts_with("handshake: no TLS hello within");
  if (!silent) FUZZ_CHECK(!timed_out, "a closed peer ends the handshake before the deadline");

  if (listener) {
    int unread = 0;
    FUZZ_CHECK(::ioctl(theirs.get(), FIONREAD, &unread) == 0, "FIONREAD");
    FUZZ_CHECK(bytes.size() - static_cast<size_t>(unread) <= rpc::kMaxHandshakeBytes,
               "a listener reads at most kMaxHandshakeBytes before authentication");
    FUZZ_CHECK(error.starts_with("handshake: no TLS hello within") == (silent && bytes.empty()),
               "'no TLS hello' exactly when a silent peer sent nothing");
  } else {
    const bool old_hello = bytes.starts_with(rpc::kOldProtocolHello);
    FUZZ_CHECK((error == "handshake: " + std::string(rpc::kOldProtocolError)) == old_hello,
               "the older protocol's hello is told apart, and only it");
  }
}

}  // namespace
}  // namespace halyard

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > halyard::kMaxBytes) return 0;
  halyard::run(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
