#include "server/web/front.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "libs/errno_status.h"
#include "libs/log.h"
#include "server/web/ranges.h"

namespace halyard::server::web {
namespace {

using std::chrono::milliseconds;

constexpr size_t kReadChunk = 16 << 10;
// After its own answer the front keeps reading (and dropping) what the client still sends, for a
// while and up to a size, so that closing does not reset the connection before the client has
// read the answer.
constexpr milliseconds kLingerTime{2'000};
constexpr size_t kLingerBytes = 1 << 20;
// How long a worker that has answered waits for the next request on the same connection before
// handing the connection back to the front.
constexpr milliseconds kFollowUpWait{20};
// A refusal is logged at most this often.
constexpr std::chrono::seconds kRefusalLogPeriod{60};

// The numeric address and port of `addr`; an IPv4 address mapped into IPv6 is written as IPv4.
std::pair<std::string, int> numericAddress(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    return {text, ntohs(in.sin_port)};
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof(text));
    } else {
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
    }
    return {text, ntohs(in6.sin6_port)};
  }
  return {"", 0};
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Drops from the head `buffer`[0, `head_size`) every Range header that lists more ranges than
// are answered, or is longer than any such list could be: the listener's parser takes time and
// stack in proportion to its length. The whole body is then sent, as HTTP allows. Returns the
// head's new size.
size_t dropOversizedRanges(std::string& buffer, size_t head_size) {
  constexpr size_t kLongestRangeHeader = 256;
  size_t start = buffer.find('\n') + 1;  // past the request line
  while (start < head_size) {
    const size_t end = buffer.find('\n', start) + 1;
    const std::string_view line(buffer.data() + start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsIgnoreCase(trim(line.substr(0, colon)), "range")) {
      const std::string_view value = trim(line.substr(colon + 1));
      const size_t ranges = 1 + static_cast<size_t>(std::count(value.begin(), value.end(), ','));
      if (ranges > kMaxRanges || value.size() > kLongestRangeHeader) {
        buffer.erase(start, end - start);
        head_size -= end - start;
        continue;
      }
    }
    start = end;
  }
  return head_size;
}

// What the head says of the body that follows it.
struct BodyShape {
  size_t early = 0;   // bytes to read together with the head
  bool none = false;  // neither Content-Length nor Transfer-Encoding: no body at all
};

// The body of the request with `head`: read early when its Content-Length is at most `limit` and
// the client neither waits for "100 Continue" nor sends chunks.
BodyShape bodyShape(std::string_view head, size_t limit) {
  BodyShape shape;
  bool have_length = false;
  bool chunked_or_waiting = false;
  size_t length = 0;
  size_t start = head.find('\n');
  while (start != std::string_view::npos && start + 1 < head.size()) {
    const size_t end = head.find('\n', start + 1);
    const std::string_view line =
        head.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    start = end;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (equalsIgnoreCase(name, "transfer-encoding") || equalsIgnoreCase(name, "expect")) {
      chunked_or_waiting = true;
    } else if (equalsIgnoreCase(name, "content-length") && !have_length) {
      have_length = true;
      const bool digits =
          !value.empty() && value.size() <= 9 &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      length = digits ? std::stoul(std::string(value)) : limit + 1;
    }
  }
  shape.none = !have_length && !chunked_or_waiting;
  if (have_length && !chunked_or_waiting && length <= limit) shape.early = length;
  return shape;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

}  // namespace

Connection::Connection(int fd, SSL* ssl, std::string peer_addr, int peer_port,
                       std::string local_addr, int local_port, milliseconds io_timeout)
    : fd_(fd),
      ssl_(ssl),
      peer_addr_(std::move(peer_addr)),
      peer_port_(peer_port),
      local_addr_(std::move(local_addr)),
      local_port_(local_port),
      io_timeout_(io_timeout) {}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool Connection::tlsMustWait(int rc) {
  const int error = SSL_get_error(ssl_, rc);
  want_write_ = error == SSL_ERROR_WANT_WRITE;
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return true;
  }
  // The client's close_notify, a reset, an end without close_notify or a TLS failure: the
  // stream ends here either way.
  ERR_clear_error();
  tls_done_ = true;
  return false;
}

ssize_t Connection::readNow(char* ptr, size_t size) {
  if (ssl_ == nullptr) return ::recv(fd_.get(), ptr, size, MSG_DONTWAIT);
  if (tls_done_) return 0;
  ERR_clear_error();
  size_t n = 0;
  const int rc = SSL_read_ex(ssl_, ptr, size, &n);
  if (rc == 1) return static_cast<ssize_t>(n);
  return tlsMustWait(rc) ? -1 : 0;
}

ssize_t Connection::writeNow(const char* ptr, size_t size) {
  if (ssl_ == nullptr) return ::send(fd_.get(), ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (tls_done_) {
    errno = EPIPE;
    return -1;
  }
  ERR_clear_error();
  size_t n = 0;
  const int rc = SSL_write_ex(ssl_, ptr, size, &n);
  if (rc == 1) return static_cast<ssize_t>(n);
  if (!tlsMustWait(rc)) errno = EPIPE;
  return -1;
}

Connection::Handshake Connection::continueHandshake() {
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    tls_up_ = true;
    want_write_ = false;
    return Handshake::kDone;
  }
  const int error = SSL_get_error(ssl_, rc);
  want_write_ = error == SSL_ERROR_WANT_WRITE;
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return Handshake::kWaiting;
  tls_done_ = true;
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  return ERR_GET_LIB(last) == ERR_LIB_SSL && ERR_GET_REASON(last) == SSL_R_HTTP_REQUEST
             ? Handshake::kPlainHttp
             : Handshake::kFailed;
}

bool Connection::tlsPending() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

void Connection::shutdownTls() {
  if (ssl_ == nullptr || !tls_up_ || tls_done_) return;
  tls_done_ = true;
  // Sends close_notify if the socket takes it; the client's own close_notify is not awaited.
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
  ERR_clear_error();
}

void Connection::startNextRequest() {
  buffer_.erase(0, consumed_);
  consumed_ = 0;
  scanned_ = 0;
  head_size_ = 0;
  body_wanted_ = 0;
  bodyless_ = false;
}

bool Connection::waitFor(short events) const {
  auto deadline = std::chrono::steady_clock::now() + io_timeout_;
  if (events == POLLIN) deadline = std::min(deadline, read_deadline_);
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

bool Connection::is_readable() const {
  return consumed_ < buffer_.size() || tlsPending() || waitFor(POLLIN);
}

bool Connection::is_writable() const { return waitFor(POLLOUT); }

ssize_t Connection::receive(char* ptr, size_t size) {
  for (;;) {
    const ssize_t n = readNow(ptr, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(want_write_ ? POLLOUT : POLLIN)) {
      return -1;
    }
  }
}

ssize_t Connection::read(char* ptr, size_t size) {
  // A request without Content-Length or Transfer-Encoding has no body: it ends with its head
  // instead of at the end of the connection.
  if (bodyless_ && consumed_ >= head_size_) return 0;
  if (consumed_ == buffer_.size() && size < kReadChunk) {
    // Small reads (a line at a time) are served from a chunk read ahead; what is left of it
    // after the request goes back to the front as the start of the next one.
    buffer_.resize(kReadChunk);
    consumed_ = 0;
    const ssize_t n = receive(buffer_.data(), buffer_.size());
    buffer_.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) return n;
  }
  if (consumed_ < buffer_.size()) {
    const size_t n = std::min(size, buffer_.size() - consumed_);
    std::memcpy(ptr, buffer_.data() + consumed_, n);
    consumed_ += n;
    return static_cast<ssize_t>(n);
  }
  return receive(ptr, size);
}

ssize_t Connection::write(const char* ptr, size_t size) {
  for (;;) {
    // TLS must be given the same bytes again after it asked to wait.
    const ssize_t n = writeNow(ptr, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    const short events = ssl_ != nullptr && !want_write_ ? POLLIN : POLLOUT;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(events)) return -1;
  }
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = peer_addr_;
  port = peer_port_;
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = local_addr_;
  port = local_port_;
}

Front::Front(FrontOptions options, ServeRequest serve, FrontAnswered answered)
    : options_(std::move(options)),
      serve_(std::move(serve)),
      answered_(std::move(answered)),
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      jobs_(std::max<size_t>(options_.max_connections, 1)) {
  if (!epoll_fd_ || !wake_fd_) LOGF_FATAL("http: epoll or eventfd: {}", ErrnoText(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &wake_fd_;
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &event) != 0) {
    LOGF_FATAL("http: epoll_ctl: {}", ErrnoText(errno));
  }
}

Front::~Front() = default;

Status Front::Listen(const std::string& host, int port) {
  const std::string name =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc =
          ::getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return Status::Error(fmt::format("listen tcp {}: {}", name, ::gai_strerror(rc)));
  }
  Status failure = Status::Error("listen tcp " + name + ": no address");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      failure = ErrnoStatus("listen tcp " + name + ": socket", errno);
      continue;
    }
    // Only SO_REUSEADDR: a port that another process holds must be an error, which
    // SO_REUSEPORT would hide.
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      failure = ErrnoStatus("listen tcp " + name + ": bind", errno);
      continue;
    }
    if (::listen(fd.get(), options_.listen_backlog) != 0) {
      failure = ErrnoStatus("listen tcp " + name + ": listen", errno);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = numericAddress(bound).second;
    listen_fd_ = std::move(fd);
    failure = Status::OK();
    break;
  }
  ::freeaddrinfo(found);
  if (!failure.ok()) return failure;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &listen_fd_;
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, listen_fd_.get(), &event) != 0) {
    return ErrnoStatus("listen tcp " + name + ": epoll_ctl", errno);
  }
  return Status::OK();
}

void Front::Stop() {
  stopping_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof(one));
}

void Front::Serve() {
  if (!listen_fd_) return;
  std::vector<std::thread> workers;
  workers.reserve(options_.workers);
  for (size_t i = 0; i < std::max<size_t>(options_.workers, 1); i++) {
    workers.emplace_back([this] { worker(); });
  }
  epoll_event events[64];
  while (!stopping_) {
    Clock::time_point next = Clock::time_point::max();
    if (!deadlines_.empty()) next = deadlines_.begin()->first;
    if (accept_paused_) next = std::min(next, accept_paused_until_);
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      auto left = std::chrono::ceil<milliseconds>(next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    int n = ::epoll_wait(epoll_fd_.get(), events, std::size(events), timeout);
    if (n < 0 && errno != EINTR) {
      LOGF("http: epoll_wait: {}", ErrnoText(errno));
      break;
    }
    for (int i = 0; i < n; i++) {
      void* source = events[i].data.ptr;
      if (source == &listen_fd_) {
        acceptAll();
      } else if (source == &wake_fd_) {
        uint64_t count;
        (void)!::read(wake_fd_.get(), &count, sizeof(count));
      } else {
        onEvent(static_cast<Connection*>(source));
      }
    }
    takeReturned();
    closed_.clear();
    if (accept_paused_ && Clock::now() >= accept_paused_until_) {
      accept_paused_ = false;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = &listen_fd_;
      ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, listen_fd_.get(), &event);
    }
    expire();
  }
  listen_fd_.reset();
  jobs_.Close();
  for (std::thread& t : workers) t.join();
  takeReturned();
  deadlines_.clear();
  per_address_.clear();
  connections_.clear();
  closed_.clear();
}

void Front::acceptAll() {
  for (int i = 0; i < 64; i++) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    int fd = ::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      pauseAccepting(errno);
      return;
    }
    auto [addr, port] = numericAddress(peer);
    if (!makeRoom(addr)) {
      refuse(fd);
      continue;
    }
    std::unique_ptr<Connection> conn = newConnection(fd, addr, port);
    if (conn != nullptr) watch(std::move(conn));
  }
}

void Front::pauseAccepting(int error) {
  // Out of descriptors or memory: accepting again at once would spin.
  LOGF("http: accept: {}", ErrnoText(error));
  accept_paused_ = true;
  accept_paused_until_ = Clock::now() + milliseconds(100);
  epoll_event event{};
  event.data.ptr = &listen_fd_;
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, listen_fd_.get(), &event);
}

void Front::refuse(int fd) {
  // A TLS client would take plain text for a broken handshake: it is only closed.
  if (!options_.tls) {
    const std::string text = answerText(503);
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(fd);
  if (answered_) answered_(503);
}

std::unique_ptr<Connection> Front::newConnection(int fd, const std::string& addr, int port) {
  int yes = 1;
  // An answer goes out as two writes, head then body: with Nagle's algorithm the body of a
  // small page waits for the peer's delayed ACK on a kept-alive connection.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  auto [local_addr, local_port] = numericAddress(local);
  SSL* ssl = nullptr;
  if (options_.tls) {
    ssl = options_.tls->NewSession(fd);
    if (ssl == nullptr) {
      LOGF("http: TLS session for {}: {}", addr, TlsErrorReason("out of memory"));
      ::close(fd);
      return nullptr;
    }
  }
  return std::make_unique<Connection>(fd, ssl, addr, port, std::move(local_addr), local_port,
                                      options_.io_timeout);
}

void Front::watch(std::unique_ptr<Connection> conn) {
  Connection* raw = conn.get();
  const int fd = raw->fd_.get();
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = raw;
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    LOGF("http: epoll_ctl: {}", ErrnoText(errno));
    return;  // conn closes the descriptor
  }
  per_address_[raw->peer_addr_]++;
  connections_.emplace(fd, std::move(conn));
  raw->phase_ = Connection::Phase::kFirstHead;
  raw->waiting_since_ = Clock::now();
  setDeadline(raw, Clock::now() + options_.head_timeout);
}

bool Front::makeRoom(const std::string& addr) {
  auto count = per_address_.find(addr);
  const bool address_full =
      count != per_address_.end() && count->second >= options_.max_per_address;
  const bool all_full = connections_.size() >= options_.max_connections;
  if (!address_full && !all_full) return true;
  // The connection that has waited longest without a request in a worker gives way, provided it
  // has waited long enough to look slow or forgotten: lingering ones first, then idle ones, then
  // those whose head is still arriving. Requests being served are never cut off, nor are
  // connections just opened, so a burst of new connections cannot push out one another.
  const auto now = Clock::now();
  auto rank = [](const Connection* conn) {
    switch (conn->phase_) {
      case Connection::Phase::kLinger:
        return 0;
      case Connection::Phase::kIdle:
        return 1;
      default:
        return 2;
    }
  };
  Connection* victim = nullptr;
  for (const auto& [fd, conn] : connections_) {
    if (conn->phase_ == Connection::Phase::kBusy) continue;
    if (conn->phase_ != Connection::Phase::kLinger &&
        now - conn->waiting_since_ < options_.slow_after) {
      continue;
    }
    if (address_full && conn->PeerAddr() != addr) continue;
    if (victim == nullptr || rank(conn.get()) < rank(victim) ||
        (rank(conn.get()) == rank(victim) && conn->waiting_since_ < victim->waiting_since_)) {
      victim = conn.get();
    }
  }
  if (now - refusal_logged_ >= kRefusalLogPeriod) {
    refusal_logged_ = now;
    LOGF("http: {} connections from {} (at most {}), {} in all (at most {}): {}",
         count == per_address_.end() ? 0 : count->second, addr, options_.max_per_address,
         connections_.size(), options_.max_connections,
         victim != nullptr ? "closing the one waiting longest" : "refusing new ones");
  }
  if (victim == nullptr) return false;
  close(victim);
  return true;
}

void Front::onEvent(Connection* conn) {
  if (conn->phase_ == Connection::Phase::kClosed) return;
  if (conn->phase_ == Connection::Phase::kLinger) {
    // Whatever arrives now is dropped unread, TLS records included.
    char scratch[kReadChunk];
    ssize_t n = ::recv(conn->fd_.get(), scratch, sizeof(scratch), 0);
    if (n > 0) conn->drained_ += static_cast<size_t>(n);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || conn->drained_ > kLingerBytes) {
      close(conn);
    } else {
      arm(conn);
    }
    return;
  }
  if (conn->ssl_ != nullptr && !conn->tls_up_ && !handshake(conn)) return;
  if (!receive(conn)) {
    close(conn);
    return;
  }
  advance(conn);
}

bool Front::handshake(Connection* conn) {
  switch (conn->continueHandshake()) {
    case Connection::Handshake::kDone:
      return true;
    case Connection::Handshake::kWaiting:
      arm(conn);
      return false;
    case Connection::Handshake::kPlainHttp:
      answer(conn, 400);
      return false;
    case Connection::Handshake::kFailed:
      close(conn);
      return false;
  }
  return false;
}

bool Front::receive(Connection* conn) {
  // One byte past what may be kept, so that a head over its cap shows as such.
  const size_t cap = options_.max_head_bytes + options_.max_early_body + 1;
  std::string& buffer = conn->buffer_;
  // TLS may hold decrypted bytes that no socket event announces: it is read until it has to
  // wait for the socket (or the cap is reached, when the head is complete or too large).
  do {
    if (buffer.size() >= cap) return true;
    const size_t old = buffer.size();
    buffer.resize(old + std::min(kReadChunk, cap - old));
    ssize_t n = conn->readNow(buffer.data() + old, buffer.size() - old);
    buffer.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (conn->phase_ == Connection::Phase::kIdle) {
      conn->phase_ = Connection::Phase::kHead;
      setDeadline(conn, Clock::now() + options_.head_timeout);
    }
  } while (conn->ssl_ != nullptr);
  return true;
}

Front::Scan Front::scan(Connection* conn) const {
  if (conn->head_size_ == 0 && conn->scanned_ == 0) {
    // Empty lines before a request line are ignored (as a client may send one after a body).
    conn->buffer_.erase(0, std::min(conn->buffer_.find_first_not_of("\r\n"), conn->buffer_.size()));
  }
  const std::string_view data(conn->buffer_);
  if (conn->head_size_ == 0) {
    const size_t from = conn->scanned_ > 3 ? conn->scanned_ - 3 : 0;
    const size_t end = data.find("\r\n\r\n", from);
    if (end == std::string_view::npos) {
      conn->scanned_ = data.size();
      return data.size() > options_.max_head_bytes ? Scan::kTooLarge : Scan::kMore;
    }
    const size_t head_size = end + 4;
    if (head_size > options_.max_head_bytes) return Scan::kTooLarge;
    // The request line and the blank line that ends the head are not header lines.
    const auto lines = std::count(data.begin(), data.begin() + head_size, '\n');
    if (lines > 2 && static_cast<size_t>(lines - 2) > options_.max_header_lines) {
      return Scan::kTooLarge;
    }
    conn->head_size_ = dropOversizedRanges(conn->buffer_, head_size);
    const BodyShape body = bodyShape(std::string_view(conn->buffer_).substr(0, conn->head_size_),
                                     options_.max_early_body);
    conn->body_wanted_ = body.early;
    conn->bodyless_ = body.none;
  }
  return conn->buffer_.size() >= conn->head_size_ + conn->body_wanted_ ? Scan::kReady : Scan::kMore;
}

void Front::advance(Connection* conn) {
  switch (scan(conn)) {
    case Scan::kReady:
      dispatch(conn);
      return;
    case Scan::kTooLarge:
      answer(conn, 431);
      return;
    case Scan::kMore:
      arm(conn);
      return;
  }
}

void Front::dispatch(Connection* conn) {
  if (conn->timed_) {
    deadlines_.erase({conn->deadline_, conn});
    conn->timed_ = false;
  }
  conn->phase_ = Connection::Phase::kBusy;
  conn->consumed_ = 0;
  queued_++;
  if (!jobs_.TrySend(conn)) {
    queued_--;
    close(conn);
  }
}

void Front::worker() {
  while (std::optional<Connection*> job = jobs_.Recv()) {
    queued_--;
    Connection* conn = *job;
    bool keep = false;
    do {
      const bool last = conn->served_ + 1 >= options_.max_requests_per_connection || stopping_;
      conn->read_deadline_ = Clock::now() + options_.body_timeout;
      keep = false;
      try {
        keep = serve_(*conn, last) && !last;
      } catch (const std::exception& e) {
        LOGF("http: serving {}: {}", conn->PeerAddr(), e.what());
      }
      conn->served_++;
    } while (keep && !stopping_ && nextRequestArrived(conn));
    bool wake;
    {
      MutexLock lock(returned_mu_);
      wake = returned_.empty();
      returned_.emplace_back(conn, keep);
    }
    if (wake) {
      uint64_t one = 1;
      (void)!::write(wake_fd_.get(), &one, sizeof(one));
    }
  }
}

bool Front::nextRequestArrived(Connection* conn) const {
  conn->startNextRequest();
  if (conn->buffer_.empty()) {
    // A client that sends its next request as soon as it has the answer saves the hand-over to
    // the front and back. The wait is far too short to let a slow client hold the worker.
    // Only while no other request waits for a worker.
    const int wait = queued_ == 0 ? static_cast<int>(kFollowUpWait.count()) : 0;
    pollfd p{conn->fd_.get(), POLLIN, 0};
    if (!conn->tlsPending() && ::poll(&p, 1, wait) <= 0) return false;
    const size_t cap = options_.max_head_bytes + options_.max_early_body + 1;
    conn->buffer_.resize(std::min(kReadChunk, cap));
    const ssize_t n = conn->readNow(conn->buffer_.data(), conn->buffer_.size());
    conn->buffer_.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
  }
  return !conn->buffer_.empty() && scan(conn) == Scan::kReady;
}

void Front::takeReturned() {
  std::vector<std::pair<Connection*, bool>> done;
  {
    MutexLock lock(returned_mu_);
    done.swap(returned_);
  }
  const auto now = Clock::now();
  for (auto [conn, keep] : done) {
    if (!keep || stopping_) {
      close(conn);
      continue;
    }
    conn->startNextRequest();
    conn->waiting_since_ = now;
    if (conn->buffer_.empty()) {
      std::string().swap(conn->buffer_);  // an idle connection keeps no buffer
      conn->phase_ = Connection::Phase::kIdle;
      setDeadline(conn, now + options_.idle_timeout);
      if (conn->tlsPending()) {
        // Bytes TLS took from the socket already: no event would announce them.
        onEvent(conn);
      } else {
        arm(conn);
      }
    } else {
      conn->phase_ = Connection::Phase::kHead;
      setDeadline(conn, now + options_.head_timeout);
      advance(conn);
    }
  }
}

void Front::expire() {
  const auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Connection* conn = deadlines_.begin()->second;
    const bool started = !conn->buffer_.empty();
    switch (conn->phase_) {
      case Connection::Phase::kFirstHead:
      case Connection::Phase::kHead:
        if (started) {
          answer(conn, 408);
          break;
        }
        [[fallthrough]];
      default:
        close(conn);
    }
  }
}

void Front::answer(Connection* conn, int status) {
  const std::string text = answerText(status);
  // Through TLS once it is up; before (a plain HTTP request on the TLS port), as plain text.
  // A short answer fits the socket's empty buffer: what does not is dropped, never waited for.
  if (conn->ssl_ != nullptr && conn->tls_up_) {
    (void)conn->writeNow(text.data(), text.size());
    conn->shutdownTls();
  } else {
    (void)!::send(conn->fd_.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  conn->want_write_ = false;
  if (answered_) answered_(status);
  ::shutdown(conn->fd_.get(), SHUT_WR);
  std::string().swap(conn->buffer_);
  conn->phase_ = Connection::Phase::kLinger;
  conn->waiting_since_ = Clock::now();
  conn->drained_ = 0;
  setDeadline(conn, Clock::now() + std::min<milliseconds>(kLingerTime, options_.head_timeout));
  arm(conn);
}

std::string Front::answerText(int status) const {
  const std::string body = std::string(reasonPhrase(status)) + "\n";
  std::string text = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n",
      status, reasonPhrase(status), body.size());
  for (const auto& [name, value] : options_.headers) text += name + ": " + value + "\r\n";
  return text + "\r\n" + body;
}

void Front::arm(Connection* conn) {
  epoll_event event{};
  event.events = (conn->want_write_ ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = conn;
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, conn->fd_.get(), &event) != 0) close(conn);
}

void Front::setDeadline(Connection* conn, Clock::time_point deadline) {
  if (conn->timed_) deadlines_.erase({conn->deadline_, conn});
  conn->deadline_ = deadline;
  conn->timed_ = true;
  deadlines_.emplace(deadline, conn);
}

void Front::close(Connection* conn) {
  if (conn->timed_) deadlines_.erase({conn->deadline_, conn});
  if (auto it = per_address_.find(conn->PeerAddr()); it != per_address_.end()) {
    if (--it->second == 0) per_address_.erase(it);
  }
  conn->shutdownTls();
  auto it = connections_.find(conn->fd_.get());
  // Later events of the same batch may still name it: it is freed once the batch is done.
  conn->phase_ = Connection::Phase::kClosed;
  conn->fd_.reset();  // closing the descriptor also leaves the epoll set
  closed_.push_back(std::move(it->second));
  connections_.erase(it);
}

}  // namespace halyard::server::web
