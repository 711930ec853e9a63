/*
 * Serves a scripted SMTP conversation to a client under test on a background thread, one
 * connection at a time, and records each line, the mail data and any client certificate name under
 * one mutex. The constructor binds and listens, loads the process-wide localhost certificate into
 * a server TLS context and then starts serve(), which accepts each connection and hands it to
 * serveOne. serveOne sends the greeting and answers the i-th line read with step i, through a
 * PeerConn that switches from the plain socket to TLS in place. Stalls wait on a condition
 * variable that ReleaseStall or the destructor wakes. The destructor also shuts down the live
 * connection and the listener, so the blocked reads and accept return and the thread can be
 * joined.
 */
#include "libs/mailer/test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace halyard::mailer::mailtest {
namespace {

// Throws on a false condition, with the name of the failed step, so a fixture that cannot be set
// up fails the test with an exception.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test peer: ") + what);
}

// Reads and writes one connection, plain or TLS; blocking.
class PeerConn {
 public:
  // Borrows fd: the destructor frees only the SSL object, and serve() closes the socket after
  // serveOne returns.
  explicit PeerConn(int fd) : fd_(fd) {}
  ~PeerConn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  // Runs the server side of the handshake on the same socket, after which write and readLine go
  // through ssl_. A false return makes serveOne drop the connection.
  bool startTls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  bool secure() const { return ssl_ != nullptr; }
  SSL* ssl() const { return ssl_; }

  // A plain write counts only when every byte was sent. MSG_NOSIGNAL keeps a client that has gone
  // from raising SIGPIPE on this path.
  bool write(const std::string& text) {
    if (ssl_ != nullptr) return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) > 0;
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // One line without its CRLF; false at end of stream.
  bool readLine(std::string* line) {
    // Returns buffered complete lines first and reads more only when no CRLF is buffered. For
    // example, reads of "EHLO cl" then "ient\r\n" give the one line "EHLO client". A bare LF does
    // not end a line.
    for (;;) {
      if (const size_t end = buffer_.find("\r\n"); end != std::string::npos) {
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      char chunk[4096];
      const int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                    : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      // Zero or less means end of stream or an error; a partial line left in buffer_ is not
      // returned.
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  // Bytes read but not yet returned, possibly the start of the next line.
  std::string buffer_;
};

// A fresh temporary directory, removed when the process exits.
std::string tempDir() {
  // A function-local static, so its destructor runs at process exit and deletes every directory
  // recorded here. The mutex guards paths against concurrent calls.
  struct Dirs {
    std::mutex mu;
    std::vector<std::string> paths;
    ~Dirs() {
      for (const std::string& path : paths) std::filesystem::remove_all(path);
    }
  };
  static Dirs dirs;
  // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the path it created.
  char pattern[] = "/tmp/mailer_test_XXXXXX";
  check(::mkdtemp(pattern) != nullptr, "mkdtemp");
  std::lock_guard lock(dirs.mu);
  dirs.paths.emplace_back(pattern);
  return pattern;
}

}  // namespace

// Builds a P-256 key and a self-signed certificate with CA:TRUE, so the same file can act as its
// own trusted root, and writes both as PEM into a new temporary directory.
TestCert MakeSelfSignedCert(const std::string& common_name, const std::string& alt_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "EVP_EC_gen");
  X509* cert = X509_new();
  // The value 2 means X.509 version 3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from one hour ago until 24 hours ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both cert, so extension values that refer to the issuer resolve to this
  // certificate.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, alt_names},
                                   std::pair{NID_basic_constraints, std::string("CA:TRUE")}}) {
    // alt_names is parsed in OpenSSL's config syntax; a malformed value gives null, and check
    // throws.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign");

  // Each call gets its own directory, so files from different calls never overwrite each other.
  const std::string dir = tempDir();
  TestCert out{dir + "/cert.pem", dir + "/key.pem"};
  FILE* f = std::fopen(out.cert_file.c_str(), "w");
  check(f != nullptr && PEM_write_X509(f, cert) == 1, "write cert");
  std::fclose(f);
  f = std::fopen(out.key_file.c_str(), "w");
  check(f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

const TestCert& LocalhostCert() {
  // Made on the first call, which C++ guards against concurrent initialisation; later calls return
  // the same files. The IP entry lets a client that connects by address also match the
  // certificate.
  static const TestCert cert = MakeSelfSignedCert("localhost", "DNS:localhost,IP:127.0.0.1");
  return cert;
}

ScriptedPeer::ScriptedPeer(PeerScript script, int port, const std::string& ip)
    : script_(std::move(script)), ip_(ip) {
  // Any port the system picks, except one whose number ends in 465: a client takes such a port
  // for implicit TLS.
  sockaddr_in addr{};
  // With port 0 the system picks the number. If it ends in 465, for example 40465 (40465 % 1000 ==
  // 465), reset closes that socket and a new one is bound. A fixed port is tried once, and a
  // failed bind throws.
  do {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    check(listener_.valid(), "socket");
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    check(::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1, "address");
    check(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0,
          "bind");
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    // Read back from the kernel, since with port 0 the bound number is known only after bind.
    port_ = ntohs(addr.sin_port);
  } while (port == 0 && port_ % 1000 == 465);
  // serve() handles one connection at a time; later clients wait in this backlog of 16.
  check(::listen(listener_.get(), 16) == 0, "listen");

  ssl_ctx_ = SSL_CTX_new(TLS_server_method());
  check(ssl_ctx_ != nullptr, "SSL_CTX_new");
  const TestCert& cert = LocalhostCert();
  check(SSL_CTX_use_certificate_file(ssl_ctx_, cert.cert_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_use_PrivateKey_file(ssl_ctx_, cert.key_file.c_str(), SSL_FILETYPE_PEM) == 1,
        "server certificate");
  if (script_.request_client_cert) {
    // Asks the client for a certificate but accepts any, or none, because the callback always
    // returns 1. recordClientCert then reads its name.
    SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }
  // Started last, because serve() uses both the listener and the context.
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so serve() closes any connection accepted later and stalled waits see
    // it. Shutting down current_fd_ makes a blocked read on it return.
    stopping_ = true;
    if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);
  }
  // Wakes stalls. Shutting down the listener makes accept4 fail so serve() returns; the context is
  // freed only after join, once no thread uses it.
  cv_.notify_all();
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
  SSL_CTX_free(ssl_ctx_);
}

Received ScriptedPeer::received() const {
  // Returns a copy, so callers can inspect it while serving continues.
  std::lock_guard lock(mu_);
  return received_;
}

bool ScriptedPeer::WaitForConnections(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // serve() notifies after each accepted connection. Returns true once the count is reached, false
  // if the timeout passes first.
  return cv_.wait_for(lock, timeout, [&] { return received_.connections >= count; });
}

void ScriptedPeer::ReleaseStall() {
  {
    std::lock_guard lock(mu_);
    // Never reset, so stalls reached later pass at once.
    released_ = true;
  }
  cv_.notify_all();
}

void ScriptedPeer::serve() {
  // A client that has gone must not end the test process through SSL_write.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Blocks SIGPIPE in this thread only. MSG_NOSIGNAL covers plain sends, but SSL_write sends on
  // the socket itself.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // Fails once the destructor has shut down the listener, which ends the thread.
    if (fd < 0) return;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Published so the destructor can shut down a connection in progress.
      current_fd_ = fd;
      ++received_.connections;
      // Disables Nagle's delay, so each short reply goes out at once.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    cv_.notify_all();
    serveOne(fd);
    {
      std::lock_guard lock(mu_);
      // Cleared before close, so the destructor never shuts down an fd number that may already be
      // reused.
      current_fd_ = -1;
    }
    ::close(fd);
  }
}

void ScriptedPeer::recordClientCert(SSL* ssl) {
  // The get1 variant returns a reference that must be freed. With no client certificate,
  // client_cert_name keeps its earlier value.
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return;
  char name[256] = {};
  // The common name is truncated to 255 characters plus NUL and stays empty without a CN entry.
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
  X509_free(peer);
  std::lock_guard lock(mu_);
  received_.client_cert_name = name;
}

void ScriptedPeer::serveOne(int fd) {
  PeerConn conn(fd);
  // Blocks until ReleaseStall or the destructor; serveOne then returns and the connection is
  // closed.
  auto stall = [this] {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || stopping_; });
  };
  // With implicit TLS the handshake comes before the greeting.
  if (script_.implicit_tls) {
    if (!conn.startTls(ssl_ctx_)) return;
    recordClientCert(conn.ssl());
  }
  if (script_.greeting.empty()) return stall();
  if (!conn.write(script_.greeting + "\r\n")) return;
  std::string line;
  // i counts lines on this connection only, so the script restarts for each connection. Lines past
  // the script get 500, and reading goes on until the client closes.
  for (size_t i = 0; conn.readLine(&line); ++i) {
    {
      std::lock_guard lock(mu_);
      received_.lines.push_back(line);
      // Kept parallel to lines: a STARTTLS line records false, and the lines after the handshake
      // record true.
      received_.secure.push_back(conn.secure());
    }
    if (i >= script_.steps.size()) {
      if (!conn.write("500 unexpected\r\n")) return;
      continue;
    }
    const Step& step = script_.steps[i];
    // An empty reply sends nothing but still applies the step's then.
    if (!step.reply.empty() && !conn.write(step.reply + "\r\n")) return;
    switch (step.then) {
      case Then::kNothing:
        break;
      case Then::kStartTls:
        if (!conn.startTls(ssl_ctx_)) return;
        recordClientCert(conn.ssl());
        break;
      case Then::kReadData: {
        // Collects mail lines, each with its CRLF restored and dot-stuffing kept, until the lone
        // "." line; these lines are not added to lines. If the stream ends first, the partial data
        // is still stored. Each kReadData step overwrites data.
        std::string data;
        while (conn.readLine(&line) && line != ".") data += line + "\r\n";
        {
          std::lock_guard lock(mu_);
          received_.data = data;
        }
        if (!step.data_reply.empty() && !conn.write(step.data_reply + "\r\n")) return;
        break;
      }
      case Then::kStall:
        return stall();
      case Then::kClose:
        return;
    }
  }
}

namespace {
// Accepts both letter cases; anything else throws, so the decoders reject malformed escapes.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  throw std::runtime_error(std::string("not a hex digit: ") + c);
}
}  // namespace

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A soft break is dropped whole: i += 2 plus the loop's ++i skips all three characters.
    if (text.substr(i, 3) == "=\r\n") {
      i += 2;
    } else if (text[i] == '=') {
      // For example "=3D" gives 3*16+13 = 61, an '='. at() throws out_of_range when fewer than two
      // characters follow '='.
      out += static_cast<char>(hexDigit(text.at(i + 1)) * 16 + hexDigit(text.at(i + 2)));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string DecodeQWords(std::string_view value) {
  std::string out;
  size_t pos = 0;
  // Only the contents of encoded words are kept; text between words, including folding whitespace,
  // is dropped. "=?UTF-8?q?a_b?= =?UTF-8?q?c?=" gives "a bc". The search is case-sensitive, so
  // only a lowercase ?q? marker is found.
  while ((pos = value.find("=?", pos)) != std::string_view::npos) {
    const size_t start = value.find("?q?", pos);
    const size_t end = value.find("?=", start + 3);
    // Decoding stops at the first incomplete word.
    if (start == std::string_view::npos || end == std::string_view::npos) break;
    for (size_t i = start + 3; i < end; ++i) {
      if (value[i] == '_') {
        out += ' ';
      } else if (value[i] == '=') {
        out += static_cast<char>(hexDigit(value[i + 1]) * 16 + hexDigit(value[i + 2]));
        i += 2;
      } else {
        out += value[i];
      }
    }
    // Resumes after the closing "?=".
    pos = end + 2;
  }
  return out;
}

int FreePortEnding465() {
  // Tries 10465, 20465 and so on up to 60465: each ends in 465 and stays below 65536. The socket
  // is closed on return, so the caller binds the port again itself.
  for (int port = 10465; port < 65536; port += 10000) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return port;
  }
  return 0;
}

}  // namespace halyard::mailer::mailtest
