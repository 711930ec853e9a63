/*
 * A deadline-bounded TCP connection for SMTP, with an optional TLS layer. Dial resolves the host
 * and tries each address with a non-blocking connect under one shared deadline. StartTls wraps the
 * connected socket in an SSL session from a shared TlsConfig and, only on success, stores it in
 * ssl_. From then on, Read and Write go through OpenSSL instead of recv/send. Whenever a call
 * would block, both paths poll the socket until the caller's deadline, then retry. SSL calls run
 * under SigpipeGuard, and plain sends use MSG_NOSIGNAL, so a closed peer surfaces as an error
 * rather than a signal.
 */
#include "libs/mailer/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "libs/errno_status.h"

namespace halyard::mailer {
namespace {

// The milliseconds until `deadline`, rounded up so that a wait never ends early.
int pollTimeout(SteadyTime deadline) {
  // Example: 1.2 ms left rounds up to 2 ms, so poll never returns before the deadline.
  const auto left = deadline - std::chrono::steady_clock::now();
  // Past the deadline poll gets 0 and only checks readiness once, so a ready socket still
  // succeeds.
  if (left <= SteadyTime::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // poll takes an int, so very long waits are capped at 2^30 ms.
  return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

// The timeout is recomputed from the deadline on each pass, so retries after EINTR do not extend
// the total wait. Any reported event counts as ready, including error or hang-up. The next socket
// call then reports the actual error.
Status waitReady(int fd, short events, SteadyTime deadline) {
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n > 0) return Status::OK();
    if (n == 0) return Status::Error("i/o timeout");
    if (errno != EINTR) return ErrnoStatus("poll", errno);
  }
}

// The texts of OpenSSL's error queue of this thread (emptied), or `fallback`.
std::string takeSslErrors(std::string_view fallback) {
  std::string out;
  // ERR_get_error returns 0 once the queue is empty. Draining it keeps old errors out of later
  // messages.
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    // Texts longer than the buffer are truncated.
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

// Connects one resolved address. The socket is non-blocking from creation, so connect returns
// EINPROGRESS and the wait is bounded by the deadline. The connect outcome is then read with
// SO_ERROR.
Result<UniqueFd> connectOne(const addrinfo& ai, SteadyTime deadline) {
  UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return ErrnoStatus("socket", errno);
  // A connect can finish at once, e.g. to loopback, in which case no wait is needed.
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return ErrnoStatus("connect", errno);
    if (Status s = waitReady(fd.get(), POLLOUT, deadline); !s.ok()) return s;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return ErrnoStatus("getsockopt", errno);
    }
    // SO_ERROR carries the deferred connect failure, such as a refused connection.
    if (err != 0) return ErrnoStatus("connect", err);
  }
  // Disabling Nagle sends each short SMTP command without waiting to coalesce.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// OpenSSL writes to the socket with write(2): a peer that has gone would raise SIGPIPE, which
// ends the process unless ignored. The guard keeps it blocked on this thread during SSL calls
// and discards one that they raised, so the call fails with EPIPE instead.
class SigpipeGuard {
 public:
  // The pending state is recorded before blocking, so the destructor discards only a SIGPIPE
  // raised while the guard was alive, never one that was already pending.
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  // The SIGPIPE must be consumed before the old mask is restored. Otherwise unblocking would
  // deliver it.
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        // A zero timeout takes the pending signal without waiting.
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  // Copying would restore the saved mask twice.
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// in6_addr is large enough for either family's result. A literal IPv4 or IPv6 address selects IP
// certificate checks and suppresses SNI.
bool isIpAddress(const std::string& host) {
  in6_addr buf{};
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

}  // namespace

Result<std::shared_ptr<const TlsConfig>> TlsConfig::Create(const TlsSettings& settings) {
  // Clearing the queue first makes takeSslErrors report only what this call caused.
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return Status::Error("tls: " + takeSslErrors("cannot create a context"));
  // The context is owned from this point, so every early error return below frees it.
  std::shared_ptr<const TlsConfig> config(new TlsConfig(settings, raw));
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // A server that just closes the connection after the mail is not an error to report.
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // With skip_verify, no verification mode is set and no roots are loaded, so any server
  // certificate is accepted.
  if (!settings.skip_verify) {
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    // An empty root_ca_file uses the system's default store; otherwise only the given PEM file is
    // trusted.
    const bool loaded =
        settings.root_ca_file.empty()
            ? SSL_CTX_set_default_verify_paths(raw) == 1
            : SSL_CTX_load_verify_locations(raw, settings.root_ca_file.c_str(), nullptr) == 1;
    if (!loaded) {
      return Status::Error("tls: load roots " + settings.root_ca_file + ": " +
                           takeSslErrors("failed"));
    }
  }
  if (settings.use_certificate) {
    if (SSL_CTX_use_certificate_chain_file(raw, settings.cert_file.c_str()) != 1) {
      return Status::Error("tls: load certificate " + settings.cert_file + ": " +
                           takeSslErrors("failed"));
    }
    // check_private_key also fails when the key does not match the loaded certificate.
    if (SSL_CTX_use_PrivateKey_file(raw, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(raw) != 1) {
      return Status::Error("tls: load key " + settings.key_file + ": " + takeSslErrors("failed"));
    }
  }
  return config;
}

// getaddrinfo itself is not bounded by the timeout. The deadline covers the connects, and all
// addresses share it, so a slow first address leaves less time for the rest.
Result<Conn> Conn::Dial(std::string_view host, std::string_view port,
                        std::chrono::milliseconds timeout) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  const std::string host_text(host);
  const std::string port_text(port);
  const std::string context = "dial tcp " + host_text + ":" + port_text;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return Status::Error(context + ": lookup " + host_text + ": " + ::gai_strerror(rc));
  }
  // Only the error from the last address tried is reported. "no address" remains only if the
  // lookup returned no entries.
  Status last = Status::Error("no address");
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Result<UniqueFd> fd = connectOne(*ai, deadline);
    if (fd.ok()) {
      ::freeaddrinfo(found);
      return Conn(std::move(*fd));
    }
    last = fd.status();
  }
  ::freeaddrinfo(found);
  return last.Wrap(context);
}

// SSL calls signal "would block" through WANT_READ and WANT_WRITE. These are turned into a poll in
// the required direction, and the caller then repeats the same SSL call.
Status Conn::waitSsl(int ssl_error, std::string_view what, SteadyTime deadline) {
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
      return waitReady(fd_.get(), POLLIN, deadline).Wrap(what);
    case SSL_ERROR_WANT_WRITE:
      return waitReady(fd_.get(), POLLOUT, deadline).Wrap(what);
    case SSL_ERROR_SYSCALL:
      // Callers zero errno before each SSL call, so a non-zero value here comes from that call. A
      // zero errno means EOF or an OpenSSL-side failure.
      if (errno != 0) return ErrnoStatus(what, errno);
      return Status::Error(std::string(what) + ": " + takeSslErrors("connection closed"));
    default:
      return Status::Error(std::string(what) + ": " + takeSslErrors("protocol error"));
  }
}

Status Conn::StartTls(const TlsConfig& config, SteadyTime deadline) {
  ERR_clear_error();
  // The session comes from the shared context; certificate checks below are set per session.
  std::unique_ptr<SSL, FreeSsl> ssl(SSL_new(config.context()));
  if (!ssl) return Status::Error("tls: " + takeSslErrors("cannot create a session"));
  const TlsSettings& settings = config.settings();
  if (!settings.skip_verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // Literal IPs are checked against the certificate's IP entries; names go through host-name
    // matching.
    const bool set = isIpAddress(settings.server_name)
                         ? X509_VERIFY_PARAM_set1_ip_asc(param, settings.server_name.c_str()) == 1
                         : SSL_set1_host(ssl.get(), settings.server_name.c_str()) == 1;
    if (!set) return Status::Error("tls: invalid server name " + settings.server_name);
  }
  // SNI carries only host names, so it is omitted for a literal IP.
  if (!isIpAddress(settings.server_name)) {
    SSL_set_tlsext_host_name(ssl.get(), settings.server_name.c_str());
  }
  SSL_set_fd(ssl.get(), fd_.get());
  // A single guard covers the whole handshake loop, including the waits between retries.
  const SigpipeGuard guard;
  for (;;) {
    // The error queue and errno are reset on every pass so each SSL_get_error reflects this
    // attempt only.
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int error = SSL_get_error(ssl.get(), rc);
    const long verify = SSL_get_verify_result(ssl.get());
    // A verification failure is reported from the verify result, giving a specific reason instead
    // of the generic queue text.
    if (error == SSL_ERROR_SSL && verify != X509_V_OK) {
      ERR_clear_error();
      return Status::Error(std::string("tls: certificate verify failed: ") +
                           X509_verify_cert_error_string(verify));
    }
    if (Status s = waitSsl(error, "tls: handshake", deadline); !s.ok()) return s;
  }
  // ssl_ is set only after a completed handshake, so a failed StartTls frees the session and
  // secure() stays false.
  ssl_ = std::move(ssl);
  return Status::OK();
}

Result<size_t> Conn::Read(char* buf, size_t cap, SteadyTime deadline) {
  for (;;) {
    if (ssl_) {
      const SigpipeGuard guard;
      ERR_clear_error();
      errno = 0;
      size_t n = 0;
      // On success SSL_read_ex reports at least one byte.
      if (SSL_read_ex(ssl_.get(), buf, cap, &n) == 1) return n;
      // SSL_read_ex returns 0 on failure, which is the value passed here.
      const int error = SSL_get_error(ssl_.get(), 0);
      // A clean TLS close reads as end of stream. With SSL_OP_IGNORE_UNEXPECTED_EOF set in Create,
      // a peer that closes without close_notify also ends up here.
      if (error == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (Status s = waitSsl(error, "read", deadline); !s.ok()) return s;
      continue;
    }
    // recv returns 0 at end of stream, which is passed on as the 0 result.
    const ssize_t n = ::recv(fd_.get(), buf, cap, 0);
    if (n >= 0) return static_cast<size_t>(n);
    // Would-block waits for input and retries; EINTR retries immediately; any other errno is
    // fatal.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status s = waitReady(fd_.get(), POLLIN, deadline); !s.ok()) return s.Wrap("read");
    } else if (errno != EINTR) {
      return ErrnoStatus("read", errno);
    }
  }
}

Status Conn::Write(std::string_view data, SteadyTime deadline) {
  // Partial writes advance `data`, and the loop runs until nothing is left.
  while (!data.empty()) {
    if (ssl_) {
      const SigpipeGuard guard;
      ERR_clear_error();
      errno = 0;
      size_t n = 0;
      if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) == 1) {
        data.remove_prefix(n);
        continue;
      }
      // After WANT_* the same call is retried with the same buffer, which OpenSSL requires.
      if (Status s = waitSsl(SSL_get_error(ssl_.get(), 0), "write", deadline); !s.ok()) return s;
      continue;
    }
    // MSG_NOSIGNAL turns a closed peer into EPIPE here, so the plain path needs no SigpipeGuard.
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status s = waitReady(fd_.get(), POLLOUT, deadline); !s.ok()) return s.Wrap("write");
    } else if (errno != EINTR) {
      return ErrnoStatus("write", errno);
    }
  }
  return Status::OK();
}

}  // namespace halyard::mailer
