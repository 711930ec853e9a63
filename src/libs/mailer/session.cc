/*
 * Drives the client half of one SMTP dialogue over a Conn. Open reads the greeting; each command
 * then writes one CRLF-ended line, and readReply builds the reply, which may span several lines,
 * from buffer_, which readLine fills. The first public call other than Hello greets through
 * hello(), which caches its outcome in did_hello_ and hello_error_, so later calls get a failed
 * greeting's error instead of a new greeting. EHLO fills extensions_ and auth_, which Extension
 * and Authenticate read. Data, WriteData and CloseData must run in that order and share the
 * dot-stuffing flags.
 */
#include "libs/mailer/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "libs/mailer/encoding.h"

namespace halyard::mailer {
namespace {

// Bound on buffered bytes while no newline has come; readLine checks it before each read, so the
// buffer can pass it by up to one 4096-byte chunk before the error.
constexpr size_t kMaxLine = size_t{64} * 1024;

// The unsigned char cast keeps bytes above 127 from reaching toupper as negative values.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Formats a refusal as code, space, text: 550 with "no such user" gives "550 no such user".
Status replyError(int code, std::string_view message) {
  return Status::Error(fmt::format("{:03d} {}", code, message));
}

}  // namespace

// The greeting goes through the same buffer as later replies; only the exact code 220 opens the
// session, and on any other result the session and its Conn are dropped on return.
Result<Session> Session::Open(Conn conn, std::string server_name, SteadyTime greeting_deadline,
                              std::chrono::milliseconds io_timeout) {
  Session session(std::move(conn), std::move(server_name), io_timeout);
  Result<Reply> greeting = session.readReply(220, greeting_deadline);
  if (!greeting.ok()) return greeting.status();
  return session;
}

// Returns the next line without its LF and one trailing CR; bytes after the newline stay in
// buffer_, so a following reply that came in the same read is kept.
Result<std::string> Session::readLine(SteadyTime deadline) {
  for (;;) {
    if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buffer_.size() > kMaxLine) return Status::Error("smtp: reply line too long");
    char chunk[4096];
    Result<size_t> n = conn_.Read(chunk, sizeof chunk, deadline);
    if (!n.ok()) return n.status();
    // Zero bytes read is end of stream, reported as "EOF" even when part of a line is buffered.
    if (*n == 0) return Status::Error("EOF");
    buffer_.append(chunk, *n);
  }
}

// A '-' after the code marks a continuation; a space or a bare three-digit line ends the reply.
// "250-mx.test" then "250 8BITMIME" gives code 250 and message "mx.test\n8BITMIME".
Result<Session::Reply> Session::readReply(int expect, SteadyTime until) {
  Reply reply;
  for (bool first = true;; first = false) {
    Result<std::string> line = readLine(until);
    if (!line.ok()) return line.status();
    const std::string& text = *line;
    const bool digits = text.size() >= 3 && std::all_of(text.begin(), text.begin() + 3, [](char c) {
                          return c >= '0' && c <= '9';
                        });
    if (!digits || (text.size() > 3 && text[3] != ' ' && text[3] != '-')) {
      return Status::Error("smtp: invalid reply: " + text);
    }
    const int code = std::stoi(text.substr(0, 3));
    // Each continuation line must repeat the first line's code.
    if (!first && code != reply.code) return Status::Error("smtp: invalid reply: " + text);
    reply.code = code;
    if (!first) reply.message += '\n';
    if (text.size() > 4) reply.message += text.substr(4);
    if (text.size() == 3 || text[3] == ' ') break;
  }
  // expect 25 accepts 251 because 251/10 is 25; expect 2 accepts any 2xx; expect 250 needs exactly
  // 250.
  const bool matches = expect == 0 || (expect < 10 && reply.code / 100 == expect) ||
                       (expect >= 10 && expect < 100 && reply.code / 10 == expect) ||
                       reply.code == expect;
  if (!matches) return replyError(reply.code, reply.message);
  return reply;
}

Result<Session::Reply> Session::command(int expect, std::string_view line) {
  // Refusing CR and LF keeps caller text from splitting into a second command line; the write and
  // the reply each get a fresh io_timeout deadline.
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return Status::Error("smtp: a line must not contain CR or LF");
  }
  if (Status s = conn_.Write(std::string(line) + "\r\n", deadline()); !s.ok()) return s;
  return readReply(expect, deadline());
}

// The first reply line is the server's own text and is skipped; each later line maps its
// upper-cased keyword to its parameters, so "size 1000" gives SIZE -> "1000". Both maps are
// cleared only after a successful EHLO.
Status Session::ehlo() {
  Result<Reply> reply = command(250, "EHLO " + local_name_);
  if (!reply.ok()) return reply.status();
  extensions_.clear();
  auth_.clear();
  size_t start = reply->message.find('\n');
  while (start != std::string::npos) {
    const size_t end = reply->message.find('\n', start + 1);
    const std::string line = reply->message.substr(start + 1, end - start - 1);
    const size_t blank = line.find(' ');
    extensions_[upper(line.substr(0, blank))] =
        blank == std::string::npos ? "" : line.substr(blank + 1);
    start = end;
  }
  // Splits the AUTH parameters on spaces: "LOGIN PLAIN" gives LOGIN and PLAIN; the <= bound makes
  // an empty parameter give one empty entry.
  if (auto it = extensions_.find("AUTH"); it != extensions_.end()) {
    size_t from = 0;
    while (from <= it->second.size()) {
      const size_t blank = std::min(it->second.find(' ', from), it->second.size());
      auth_.push_back(it->second.substr(from, blank - from));
      from = blank + 1;
    }
  }
  return Status::OK();
}

// Greets at most once; a refused EHLO falls back to HELO, which leaves extensions_ empty, and the
// outcome, good or bad, is returned to every later caller.
Status Session::hello() {
  if (did_hello_) return hello_error_;
  did_hello_ = true;
  hello_error_ = ehlo();
  if (!hello_error_.ok()) {
    Result<Reply> helo = command(250, "HELO " + local_name_);
    hello_error_ = helo.ok() ? Status::OK() : helo.status();
  }
  return hello_error_;
}

Status Session::Hello(std::string_view local_name) {
  if (local_name.find_first_of("\r\n") != std::string_view::npos) {
    return Status::Error("smtp: the local name must not contain CR or LF");
  }
  // Once any call has greeted, even lazily as "localhost", an explicit name is refused.
  if (did_hello_) return Status::Error("smtp: Hello called after other methods");
  local_name_ = std::string(local_name);
  return hello();
}

Result<std::optional<std::string>> Session::Extension(std::string_view name) {
  if (Status s = hello(); !s.ok()) return s;
  const auto it = extensions_.find(upper(name));
  // A keyword offered without parameters gives an engaged empty string, unlike the empty optional
  // for one not offered.
  if (it == extensions_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status Session::StartTls(const TlsConfig& config) {
  if (Status s = hello(); !s.ok()) return s;
  if (Result<Reply> r = command(220, "STARTTLS"); !r.ok()) return r.status();
  if (Status s = conn_.StartTls(config, deadline()); !s.ok()) return s;
  // The second EHLO replaces the extension list learned before encryption.
  return ehlo();
}

Status Session::Authenticate(Auth& auth) {
  if (Status s = hello(); !s.ok()) return s;
  // The mechanism sees the server name, whether the Conn is encrypted and the offered mechanisms;
  // its first response, if any, goes Base64-encoded on the AUTH line.
  Result<Auth::Begin> begin = auth.Start(ServerInfo{server_name_, conn_.secure(), auth_});
  if (!begin.ok()) {
    Quit().IgnoreError();
    return begin.status();
  }
  std::string line = "AUTH " + begin->mechanism;
  if (begin->response) {
    line += ' ';
    line += Base64Encode(*begin->response);
  }
  // expect 0 accepts any code so the loop decides: 334 carries a Base64 challenge, 235 plain text,
  // anything else becomes a "<code> <text>" refusal.
  Result<Reply> reply = command(0, line);
  for (;;) {
    Status error = reply.status();
    std::optional<std::string> answer;
    if (error.ok()) {
      std::string challenge;
      if (reply->code == 334) {
        Result<std::string> decoded = Base64Decode(reply->message);
        if (decoded.ok()) {
          challenge = std::move(*decoded);
        } else {
          error = decoded.status();
        }
      } else if (reply->code == 235) {
        challenge = reply->message;
      } else {
        error = replyError(reply->code, reply->message);
      }
      if (error.ok()) {
        // The second argument tells the mechanism whether the server expects more.
        Result<std::optional<std::string>> next = auth.Next(challenge, reply->code == 334);
        if (next.ok()) {
          answer = std::move(*next);
        } else {
          error = next.status();
        }
      }
    }
    if (!error.ok()) {
      // On any failure the exchange is cancelled with "*" whatever the server answers, QUIT is
      // attempted, and the first error is returned.
      command(501, "*").status().IgnoreError();
      Quit().IgnoreError();
      return error;
    }
    // The exchange ends well only when the mechanism has no further answer.
    if (!answer) return Status::OK();
    reply = command(0, Base64Encode(*answer));
  }
}

Status Session::Mail(std::string_view from) {
  if (Status s = hello(); !s.ok()) return s;
  return command(250, "MAIL FROM:<" + std::string(from) + ">").status();
}

Status Session::Rcpt(std::string_view to) {
  // expect 25 accepts both 250 and 251.
  return command(25, "RCPT TO:<" + std::string(to) + ">").status();
}

Status Session::Data() {
  // Resets the stuffing flags so the message's first byte counts as a line start.
  data_at_line_start_ = true;
  data_after_cr_ = false;
  return command(354, "DATA").status();
}

// Flags persist across calls, so a line split between two calls is still handled: a '.' at a line
// start gets another '.', and an LF not after CR becomes CRLF. "a\n.b" becomes "a\r\n..b".
Status Session::WriteData(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 64 + 2);
  for (const char c : data) {
    if (data_at_line_start_ && c == '.') out += '.';
    if (c == '\n' && !data_after_cr_) out += '\r';
    out += c;
    data_at_line_start_ = c == '\n';
    data_after_cr_ = c == '\r';
  }
  return conn_.Write(out, deadline());
}

Status Session::CloseData() {
  // Data not ending in a newline gets CRLF before the dot line: "body" gets "\r\n.\r\n", "body\n"
  // only ".\r\n".
  const std::string end = data_at_line_start_ ? ".\r\n" : "\r\n.\r\n";
  if (Status s = conn_.Write(end, deadline()); !s.ok()) return s;
  data_at_line_start_ = true;
  return readReply(250, deadline()).status();
}

Status Session::Quit() {
  // A session whose greeting failed returns that error here without sending QUIT.
  if (Status s = hello(); !s.ok()) return s;
  return command(221, "QUIT").status();
}

}  // namespace halyard::mailer
