// Console requests: the input is one raw HTTP request, served by the console's App from memory
// (App::ServeStream) as a worker serves a connection. A route at "/f" takes every method and
// looks at what the request parsing gave it: the query's fields (Context), the body's fields
// (url-encoded or multipart; other types give none) and the token cookie (ReadCookie).
// Properties: nothing crashes; the decoded fields of the query, the body and the cookie never
// hold more bytes than the text they came from, nor more fields than it has separators for; no
// body over the App's limit reaches a handler. The input's bytes also check that what the pages
// and the login write reads back: a QueryEscape'd value through UrlDecode, ParseUrlEncoded and
// ReadCookie, and ParseDecimal against std::from_chars.
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "server/conf/conf.h"
#include "server/web/app.h"
#include "server/web/context.h"
#include "server/web/form.h"

namespace {

using halyard::server::web::Values;
namespace web = halyard::server::web;

// The largest body the fuzzed App reads: small, so that inputs reach it.
constexpr size_t kBodyLimit = 2048;
constexpr char kCookieName[] = "access_token";

// One request's bytes in, the answer's bytes out.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view in) : in_(in) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size());
    std::memcpy(ptr, in_.data(), n);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 20000;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  const std::string& Out() const { return out_; }

 private:
  std::string_view in_;
  std::string out_;
};

size_t countOf(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    n++;
  }
  return n;
}

size_t bytesOf(const Values& values) {
  size_t n = 0;
  for (const auto& [key, value] : values) n += key.size() + value.size();
  return n;
}

// What the route saw of the current request.
struct Seen {
  bool handled = false;
  // The bytes after the request line: whatever the head's end, the body is among them.
  std::string raw_body;
};
Seen seen;

void checkRequest(web::Context& c) {
  seen.handled = true;
  const std::string& target = c.Target();
  const size_t q = target.find('?');
  const std::string_view query =
      q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
  FUZZ_CHECK(bytesOf(c.QueryParams()) <= query.size(), "query fields within the query");
  FUZZ_CHECK(c.QueryParams().size() <= countOf(query, "&") + 1, "query fields one per piece");

  const Values& body = c.BodyFields();
  const std::string_view raw = seen.raw_body;
  FUZZ_CHECK(bytesOf(body) <= raw.size(), "body fields within the body");
  FUZZ_CHECK(bytesOf(body) <= kBodyLimit, "body fields within the limit");
  const std::string type = c.Header("Content-Type");
  if (c.Request().is_multipart_form_data()) {
    FUZZ_CHECK(body.size() <= countOf(raw, "--"), "multipart fields one per boundary");
  } else if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
    FUZZ_CHECK(body.size() <= countOf(raw, "&") + 1, "body fields one per piece");
  } else {
    FUZZ_CHECK(body.empty(), "no fields from a body of another type");
  }
  std::optional<int64_t> length = web::ParseDecimal(c.Header("Content-Length"));
  FUZZ_CHECK(!length || *length <= static_cast<int64_t>(kBodyLimit) || body.empty(),
             "a body over the limit reaches no handler");

  const std::string cookie_header = c.Header("Cookie");
  FUZZ_CHECK(web::ReadCookie(cookie_header, kCookieName).size() <= cookie_header.size(),
             "cookie value within the header");
  c.Write(200, "ok", "text/plain");
}

// The directory of the App's templates, removed when the fuzzer exits.
std::filesystem::path& scratch() {
  static std::filesystem::path dir;
  return dir;
}

web::App& app() {
  static web::App* const instance = [] {
    char pattern[] = "/tmp/fuzz_console_request_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    const std::filesystem::path root = scratch() = pattern;
    std::atexit([] { std::filesystem::remove_all(scratch()); });
    for (const auto& [rel, text] : {std::pair{"template/layouts/layout.html", "{{{content}}}"},
                                    std::pair{"template/public/404.html", "not found"},
                                    std::pair{"template/public/error.html", "{{error}}"}}) {
      std::filesystem::create_directories((root / rel).parent_path());
      std::ofstream(root / rel) << text;
    }
    std::filesystem::create_directories(root / "static");
    halyard::server::conf::App settings;
    settings.Passwd = "pw";
    halyard::server::conf::PublishForTesting(settings,
                                             halyard::server::conf::Jwt{.JWTSigningKey = "key"},
                                             halyard::server::conf::Mailer{});
    auto* made = new web::App(web::AppOptions{.static_root = (root / "static").string(),
                                              .template_dir = (root / "template").string(),
                                              .max_body_bytes = kBodyLimit,
                                              .front = {.workers = 1, .max_connections = 1}});
    made->Handle(web::kAny, "/f", checkRequest);
    return made;
  }();
  return *instance;
}

// ParseDecimal as documented: an optional sign, then decimal digits only, within 64 bits.
void checkDecimal(std::string_view text) {
  std::optional<int64_t> want;
  std::string_view digits = text;
  const bool plus = !digits.empty() && digits[0] == '+';
  if (plus) digits.remove_prefix(1);
  // std::from_chars takes a "-" but no "+"; no second sign may follow a "+".
  if (!digits.empty() && !(plus && digits[0] == '-')) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc() && end == digits.data() + digits.size()) want = value;
  }
  FUZZ_CHECK(web::ParseDecimal(text) == want, "ParseDecimal as std::from_chars");
}

// What the pages escape into links and the login into its cookie reads back unchanged.
void checkRoundTrips(std::string_view text) {
  const std::string escaped = web::QueryEscape(text);
  FUZZ_CHECK(web::UrlDecode(escaped, true) == text, "UrlDecode(QueryEscape(x)) == x");
  const Values parsed = web::ParseUrlEncoded("k=" + escaped + "&z");
  FUZZ_CHECK(parsed.size() == 2 && parsed[0].first == "k" && parsed[0].second == text,
             "an escaped value parses back");
  FUZZ_CHECK(web::ReadCookie(std::string("a=b; ") + kCookieName + "=" + escaped + "; z=1",
                             kCookieName) == text,
             "the login's cookie reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const size_t line_end = request.find('\n');
  seen = Seen{};
  seen.raw_body = line_end == std::string_view::npos ? "" : request.substr(line_end + 1);
  MemoryStream stream(request);
  app().ServeStream(stream, true);
  const bool limit_hit = stream.Out().rfind("HTTP/1.1 413 ", 0) == 0;
  FUZZ_CHECK(!(limit_hit && seen.handled), "a request refused as too large reaches no handler");

  checkRoundTrips(request.substr(0, 256));
  for (const auto& [key, value] : web::ParseUrlEncoded(request.substr(0, 256))) {
    checkDecimal(key);
    checkDecimal(value);
  }
  return 0;
}
