// Test fixtures: a scripted SMTP peer on a loopback address that plays a list of replies and
// records what it received, self-signed certificates made at test time, and decoders.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/unique_fd.h"

namespace halyard::mailer::mailtest {

// PEM files of a self-signed certificate and its key in a fresh temporary directory.
struct TestCert {
  std::string cert_file;
  std::string key_file;
};
// `common_name` as subject; `alt_names` in subjectAltName form ("DNS:localhost,IP:127.0.0.1").
TestCert MakeSelfSignedCert(const std::string& common_name, const std::string& alt_names);
// The localhost / 127.0.0.1 certificate, made once per process.
const TestCert& LocalhostCert();

// What the peer does after sending a step's reply.
enum class Then {
  kNothing,
  kStartTls,  // TLS handshake as the server
  kReadData,  // read the mail up to the dot line, then send `data_reply`
  kStall,     // send nothing more until ReleaseStall() or the end of the peer
  kClose,     // close the connection at once
};

struct Step {
  std::string reply;  // sent after reading one line; "\r\n" separates the lines of a reply
  Then then = Then::kNothing;
  std::string data_reply = "250 2.0.0 queued";
};

struct PeerScript {
  bool implicit_tls = false;
  std::string greeting = "220 mx.test ESMTP";  // empty: stall before greeting
  std::vector<Step> steps;  // played for every connection; later lines get "500 unexpected"
  bool request_client_cert = false;
};

struct Received {
  std::vector<std::string> lines;  // command lines of all connections, in order
  std::vector<bool> secure;        // whether each of `lines` came over TLS
  std::string data;                // the raw mail text (dot-stuffed) up to the dot line
  std::string client_cert_name;    // common name of the client certificate, if one was sent
  int connections = 0;
};

class ScriptedPeer {
 public:
  // Listens on `ip`:`port` (0: a free port) and serves connections one after another.
  explicit ScriptedPeer(PeerScript script, int port = 0, const std::string& ip = "127.0.0.1");
  ~ScriptedPeer();

  // "ip:port".
  std::string host() const { return ip_ + ":" + std::to_string(port_); }
  int port() const { return port_; }
  Received received() const;
  // Waits until `count` connections were accepted; false after `timeout`.
  bool WaitForConnections(int count, std::chrono::milliseconds timeout);
  // Ends every stall, now and later: the stalled connection is closed.
  void ReleaseStall();

 private:
  void serve();
  void serveOne(int fd);
  void recordClientCert(SSL* ssl);

  PeerScript script_;
  std::string ip_;
  int port_ = 0;
  UniqueFd listener_;
  SSL_CTX* ssl_ctx_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Received received_;      // guarded by mu_
  bool released_ = false;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  int current_fd_ = -1;    // guarded by mu_
  std::thread thread_;
};

// Independent decoders for checking what arrived: quoted-printable (soft breaks removed, hard
// breaks kept as CRLF) and a header value of RFC 2047 Q-encoded UTF-8 words (folding removed).
std::string DecodeQuotedPrintable(std::string_view text);
std::string DecodeQWords(std::string_view value);

// A port whose text ends in "465" that could be bound on 127.0.0.1 just now; 0 when none.
int FreePortEnding465();

}  // namespace halyard::mailer::mailtest
