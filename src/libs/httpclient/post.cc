#include "libs/httpclient/post.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "libs/log.h"

namespace halyard::httpclient {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl's process-wide set-up, done once by whichever call comes first.
Status initCurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return Status::Error(fmt::format("curl_global_init: {}", curl_easy_strerror(rc)));
  }
  return Status::OK();
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Status parseError(const std::string& url, std::string_view reason) {
  return Status::Error(fmt::format("parse {:?}: {}", url, reason));
}

// A URL made into a request: either an http or https URL parsed by libcurl, or, for a URL
// without such a scheme, the reason why sending it will fail.
struct Target {
  UrlHandle url;
  std::string unsendable;
};

// Rejects what can't be part of a URL at all, then parses http and https URLs with libcurl.
// Other schemes, and a URL with none (a relative reference, the empty URL), are valid
// references that no request can be sent to.
Result<Target> buildTarget(const std::string& url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return parseError(url, "invalid control character in URL");
    }
    if (c == ' ') return parseError(url, "invalid character \" \" in URL");
    if (c == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]))) {
      return parseError(url, fmt::format("invalid URL escape {:?}", url.substr(i, 3)));
    }
  }
  std::string scheme;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (isAlpha(c)) continue;
    if (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return parseError(url, "missing protocol scheme");
      scheme = lowerAscii(std::string_view(url).substr(0, i));
    }
    break;
  }
  if (scheme != "http" && scheme != "https") {
    return Target{.unsendable = fmt::format("unsupported protocol scheme {:?}", scheme)};
  }
  UrlHandle parsed(curl_url());
  if (parsed == nullptr) return parseError(url, "out of memory");
  // Bytes outside ASCII go out percent-encoded; escapes already there are kept as they are.
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_URLENCODE);
  if (rc != CURLUE_OK) return parseError(url, curl_url_strerror(rc));
  return Target{.url = std::move(parsed)};
}

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Follows the header blocks of the responses that one perform reads (interim, redirects,
// final) to tell whether the body of the final answer is being read.
struct ResponseState {
  int code = 0;  // of the latest status line
  bool location = false;
  bool in_final_body = false;
};

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

size_t trackHeaders(char* data, size_t size, size_t count, void* user) {
  const std::string_view line(data, size * count);
  auto* state = static_cast<ResponseState*>(user);
  if (line.starts_with("HTTP/")) {
    *state = ResponseState{};
    const size_t blank = line.find(' ');
    if (blank != std::string_view::npos && line.size() >= blank + 4) {
      const std::string_view digits = line.substr(blank + 1, 3);
      if (isDigit(digits[0]) && isDigit(digits[1]) && isDigit(digits[2])) {
        state->code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
      }
    }
  } else if (line.size() > 9 && lowerAscii(line.substr(0, 9)) == "location:") {
    state->location = true;
  } else if (line == "\r\n" || line == "\n") {
    // A redirect that libcurl follows is not the answer; neither is an interim 1xx.
    state->in_final_body = state->code >= 200 && !(isRedirect(state->code) && state->location);
  }
  return size * count;
}

// Sets up `easy` for the POST; libcurl's error for an option it refuses.
Status configure(CURL* easy, const Target& target, const std::string& body, curl_slist* headers,
                 const PostOptions& options, ResponseState* response, char* error_buffer) {
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_CURLU, target.url.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_HTTPHEADER, headers);
  // 301, 302 and 303 turn the POST into a GET (libcurl's default, as browsers do).
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // 0 would mean no limit at all.
  set(CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::max<std::chrono::milliseconds::rep>(options.timeout.count(), 1)));
  // Signals would reach other threads of the process; resolver time-outs must not use them.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_WRITEFUNCTION, &discardBody);
  set(CURLOPT_HEADERFUNCTION, &trackHeaders);
  set(CURLOPT_HEADERDATA, static_cast<void*>(response));
  if (rc != CURLE_OK) return Status::Error(fmt::format("curl option: {}", curl_easy_strerror(rc)));
  return Status::OK();
}

Status createFailed(Status status) {
  LOGF("create req fail: {}", status.message());
  return status;
}

Status sendFailed(const std::string& url, std::string_view reason) {
  Status status = Status::Error(fmt::format("Post {:?}: {}", url, reason));
  LOGF("post url {} fail: {}", url, status.message());
  return status;
}

}  // namespace

Status PostJSON(const std::string& url, const std::string& body) {
  return PostJSON(url, body, PostOptions{});
}

Status PostJSON(const std::string& url, const std::string& body, const PostOptions& options) {
  if (Status s = initCurlOnce(); !s.ok()) return createFailed(s);
  Result<Target> target = buildTarget(url);
  if (!target.ok()) return createFailed(target.status());
  if (!target->unsendable.empty()) return sendFailed(url, target->unsendable);

  EasyHandle easy(curl_easy_init());
  if (easy == nullptr) return createFailed(Status::Error("curl_easy_init failed"));
  // "Accept:" and "Expect:" drop the headers libcurl would add on its own; it sends no
  // User-Agent unless told to.
  HeaderList headers;
  for (const char* header : {"Content-Type: application/json", "Accept:", "Expect:"}) {
    curl_slist* list = curl_slist_append(headers.get(), header);
    if (list == nullptr) return createFailed(Status::Error("curl_slist_append failed"));
    (void)headers.release();  // `list` is the same list, grown
    headers.reset(list);
  }
  ResponseState response;
  char error_buffer[CURL_ERROR_SIZE] = {};
  if (Status s =
          configure(easy.get(), *target, body, headers.get(), options, &response, error_buffer);
      !s.ok()) {
    return createFailed(s);
  }

  const CURLcode rc = curl_easy_perform(easy.get());
  if (rc == CURLE_OK) return Status::OK();
  // The answer arrived and only its body broke off: it counts as delivered, like any answer.
  if (response.in_final_body && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR)) {
    return Status::OK();
  }
  return sendFailed(url, error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc));
}

}  // namespace halyard::httpclient
