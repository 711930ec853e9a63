// Session: the client side of one SMTP dialogue (RFC 5321) over a Conn: greeting, EHLO/HELO
// with the server's extensions, STARTTLS, AUTH, MAIL, RCPT, DATA and QUIT. A refusal is the
// error "<code> <text>" of the server's reply; every reply must come within the I/O time-out.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mailer/auth.h"
#include "libs/mailer/conn.h"
#include "libs/status.h"

namespace halyard::mailer {

class Session {
 public:
  // Takes `conn` and reads the server's greeting (220), which must be complete by
  // `greeting_deadline`; every later reply gets `io_timeout`. `server_name` is the host name
  // given to mechanisms (ServerInfo::name). Not thread-safe: one user at a time.
  static Result<Session> Open(Conn conn, std::string server_name, SteadyTime greeting_deadline,
                              std::chrono::milliseconds io_timeout);

  // Greets explicitly with EHLO `local_name`, falling back to HELO. Error when it has greeted
  // already, when the name holds CR or LF, or when both greetings are refused.
  Status Hello(std::string_view local_name);
  // Whether the server lists extension `name` (any case) and its parameter text. Greets first
  // as "localhost" when no greeting has happened; a failed greeting is the error.
  Result<std::optional<std::string>> Extension(std::string_view name);
  // STARTTLS, the handshake, then EHLO again (the extensions may change).
  Status StartTls(const TlsConfig& config);
  bool secure() const { return conn_.secure(); }
  // AUTH with `auth`. A mechanism that fails to start ends the session with QUIT; one that fails
  // later aborts the exchange with "*" first.
  Status Authenticate(Auth& auth);
  Status Mail(std::string_view from);
  Status Rcpt(std::string_view to);
  // DATA (354); then WriteData (line ends become CRLF, a leading "." is doubled) and CloseData
  // (the closing dot line, 250).
  Status Data();
  Status WriteData(std::string_view data);
  Status CloseData();
  // QUIT (221).
  Status Quit();

 private:
  struct Reply {
    int code = 0;
    std::string message;  // the text of every line, joined by "\n"
  };

  Session(Conn conn, std::string server_name, std::chrono::milliseconds io_timeout)
      : conn_(std::move(conn)), server_name_(std::move(server_name)), io_timeout_(io_timeout) {}

  SteadyTime deadline() const { return std::chrono::steady_clock::now() + io_timeout_; }
  Result<std::string> readLine(SteadyTime deadline);
  // Reads one reply, complete by `until`. `expect`: 0 any code, one digit its class, two its
  // first two digits, three the exact code; another code is the error "<code> <text>".
  Result<Reply> readReply(int expect, SteadyTime until);
  // Sends `line` (no CR or LF allowed) and reads the reply.
  Result<Reply> command(int expect, std::string_view line);
  Status hello();
  Status ehlo();

  Conn conn_;
  std::string server_name_;
  std::chrono::milliseconds io_timeout_;
  std::string buffer_;  // received and not yet consumed
  std::string local_name_ = "localhost";
  bool did_hello_ = false;
  Status hello_error_;
  std::map<std::string, std::string> extensions_;  // upper-case keyword -> parameters
  std::vector<std::string> auth_;
  bool data_at_line_start_ = true;
  bool data_after_cr_ = false;
};

}  // namespace halyard::mailer
