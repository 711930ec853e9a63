/*
 * Wraps one httplib request and its response for a route handler: parameters from the decoded body
 * and the query, the chosen language and its texts, the client address, and a JSON view that
 * templates render from. Handlers fill View() and then call one writer (Render, Json, Write,
 * Redirect, RenderAround, WriteAround); each sets the status and body and marks the context as
 * written. A status of 200 is stored as kWholeOrRange, so the listener can still answer 200 or
 * 206. RenderAround and WriteAround send a large shared text as pieces through a content provider
 * instead of copying it into the page. Headers queued by AddPageHeader go out only with pages
 * rendered from the view.
 */
#include "server/web/context.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "libs/log.h"
#include "server/conf/conf.h"
#include "server/web/render.h"

namespace halyard::server::web {
namespace {

// A bracketed address such as "[::1]" becomes "::1"; the size check leaves "[]" and shorter
// strings as they are.
std::string hostOnly(const std::string& remote_addr) {
  // httplib gives the bare address; an IPv6 one may come bracketed.
  if (remote_addr.size() > 2 && remote_addr.front() == '[' && remote_addr.back() == ']') {
    return remote_addr.substr(1, remote_addr.size() - 2);
  }
  return remote_addr;
}

// Path plus the target's query part; the constructor uses it only when the target is empty.
std::string queryText(const httplib::Request& req) {
  size_t q = req.target.find('?');
  return q == std::string::npos ? req.path : req.path + req.target.substr(q);
}

}  // namespace

nlohmann::json BaseViewData(std::string_view static_dir) {
  return {{"title", "halyard"},
          {"appVersion", "v1.4.4"},
          {"runtimeVersion", "g++ " __VERSION__ ", C++20"},
          {"staticDir", static_dir}};
}

// The query is taken from the raw target rather than from httplib's parsed parameters, so its
// decoding follows ParseUrlEncoded.
Context::Context(const httplib::Request& req, httplib::Response& res, Values body,
                 const Renderer& renderer, const Catalogs& catalogs)
    : req_(req),
      res_(res),
      body_(std::move(body)),
      renderer_(renderer),
      language_(
          ChooseLanguage(req.get_header_value("Cookie"), req.get_header_value("Accept-Language"))),
      texts_(catalogs.For(language_)),
      client_ip_(hostOnly(req.remote_addr)),
      target_(req.target.empty() ? queryText(req) : req.target),
      view_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {
  // The query is parsed from the target as sent: "+" is a blank and every escape is decoded
  // once, inside its own value.
  size_t q = req.target.find('?');
  // q + 1 drops the "?" itself: for "/a?x=1" the parsed text is "x=1".
  if (q != std::string::npos) query_ = ParseUrlEncoded(std::string_view(req.target).substr(q + 1));
  (*view_)["langBack"] = target_;
}

// Fresh base data holding none of the handler's view fields except langBack, so error and 404
// pages cannot show them.
nlohmann::json Context::baseData() const {
  nlohmann::json data = BaseViewData(conf::AppService()->StaticDir);
  data["langBack"] = target_;
  return data;
}

Context::~Context() = default;

const std::string& Context::Method() const { return req_.method; }
const std::string& Context::Path() const { return req_.path; }
const std::string& Context::Target() const { return target_; }
const std::string& Context::ClientIP() const { return client_ip_; }

std::string Context::Header(std::string_view name) const {
  return req_.get_header_value(std::string(name));
}

bool Context::IsScriptRequest() const { return Header("X-Requested-With") == "XMLHttpRequest"; }

// Body values win over query values of the same name, and the first match wins within each. For a
// body "a=1&a=2" the result is "1". An empty value counts as present.
std::optional<std::string> Context::ParamIfPresent(std::string_view name) const {
  for (const auto& [key, value] : body_) {
    if (key == name) return value;
  }
  for (const auto& [key, value] : query_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// An absent parameter and an empty one both give "".
std::string Context::Param(std::string_view name) const {
  return ParamIfPresent(name).value_or("");
}

std::string Context::BodyParam(std::string_view name) const {
  for (const auto& [key, value] : body_) {
    if (key == name) return value;
  }
  return "";
}

std::vector<std::string> Context::BodyParams(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : body_) {
    if (key == name) values.push_back(value);
  }
  return values;
}

std::string Context::PathParam(std::string_view name) const {
  for (const auto& [key, value] : path_params_) {
    if (key == name) return value;
  }
  return "";
}

// Appended without replacing, so with duplicate names PathParam returns the first one set.
void Context::SetPathParam(std::string name, std::string value) {
  path_params_.emplace_back(std::move(name), std::move(value));
}

nlohmann::json& Context::View() { return *view_; }

const nlohmann::json* Context::Jwt() const { return jwt_.get(); }

void Context::SetJwt(nlohmann::json claims) {
  jwt_ = std::make_unique<nlohmann::json>(std::move(claims));
}

int Context::Status() const { return res_.status; }

// Keeps whatever was already written. Otherwise it answers 500 with the error page built from base
// data, or with the bare message text if that page fails as well.
void Context::renderFailed(std::string_view name, const ::halyard::Status& failure) {
  LOGF("render {}: {}", name, failure.message());
  if (written_) return;
  nlohmann::json error_data = baseData();
  const std::string& message = Text("error_unavailable");
  error_data["error"] = message;
  Result<std::string> error_page = renderer_.Render("public/error.html", error_data, &texts_);
  Write(500, error_page.ok() ? *error_page : message, "text/html; charset=utf-8");
}

void Context::renderWith(std::string_view name, const nlohmann::json& data, int status) {
  Result<std::string> page = renderer_.Render(name, data, &texts_);
  if (!page.ok()) {
    renderFailed(name, page.status());
    return;
  }
  // Page headers go out only when the view itself is rendered (Render, RenderError), not with
  // RenderErrorOnly or RenderNotFound, which pass their own data.
  if (&data == view_.get()) addPageHeaders();
  Write(status, std::move(*page), "text/html; charset=utf-8");
}

void Context::addPageHeaders() {
  for (const auto& [name, value] : page_headers_) res_.set_header(name, value);
  // Cleared so that a later render does not set the same headers again.
  page_headers_.clear();
}

namespace {

// A success whose status the listener sets: 200, or 206 when the request asks for a range of
// the body, which the listener then sends alone. A status of 200 set here would go out with only
// the range as if it were the whole body.
constexpr int kWholeOrRange = -1;

// What stands for a kept text in a rendered page: a comment naming a number drawn once per
// process. Escaped values never hold "<", and the number cannot be guessed, so no value shown
// in the page can pass for it.
const std::string& slotMarker() {
  // Two 64-bit numbers, each made from two device() draws (one shifted up by 32 bits and ORed with
  // the other), printed as 32 zero-padded hex digits in total.
  static const std::string marker = [] {
    std::random_device device;  // the kernel's generator
    const uint64_t drawn[2] = {(uint64_t{device()} << 32) | device(),
                               (uint64_t{device()} << 32) | device()};
    return fmt::format("<!--kept:{:016x}{:016x}-->", drawn[0], drawn[1]);
  }();
  return marker;
}

// A body sent as pieces: its own text with a kept text at given places, never copied into it.
struct SplicedBody {
  std::string own;
  std::shared_ptr<const std::string> kept;
  std::vector<std::string_view> pieces;  // into `own` and `*kept`, in order
  size_t size = 0;

  // `own` with each of `cuts` (offset and length into `own`, in order) replaced by `*kept`.
  SplicedBody(std::string own_arg, std::shared_ptr<const std::string> kept_arg,
              const std::vector<std::pair<size_t, size_t>>& cuts)
      : own(std::move(own_arg)), kept(std::move(kept_arg)) {
    // cuts must be ascending and must not overlap. Example: own "abXYcd", cuts {{2,2}} and kept
    // "KKK" give the pieces "ab", "KKK", "cd" and a size of 7.
    const std::string_view whole(own);
    size_t from = 0;
    for (const auto& [at, length] : cuts) {
      pieces.push_back(whole.substr(from, at - from));
      pieces.emplace_back(*kept);
      from = at + length;
    }
    pieces.push_back(whole.substr(from));
    for (std::string_view piece : pieces) size += piece.size();
  }

  // Writes bytes [offset, offset + length) of the body to `sink`.
  bool WriteTo(size_t offset, size_t length, httplib::DataSink& sink) const {
    // With the body above, offset 3 and length 3: "ab" ends at 2 and is passed over. In "KKK" (2
    // to 5), skip is 1 and n is 2, writing "KK". In "cd", skip is 0 and n is 1, writing "c". It
    // stops with false as soon as the sink refuses a write.
    size_t start = 0;
    for (std::string_view piece : pieces) {
      if (length == 0) break;
      const size_t end = start + piece.size();
      if (offset < end) {
        const size_t skip = offset - start;
        const size_t n = std::min(piece.size() - skip, length);
        if (!sink.write(piece.data() + skip, n)) return false;
        offset += n;
        length -= n;
      }
      start = end;
    }
    return true;
  }
};

}  // namespace

void Context::writeSpliced(std::string own, std::shared_ptr<const std::string> kept,
                           const std::vector<std::pair<size_t, size_t>>& cuts,
                           std::string_view content_type) {
  auto body = std::make_shared<const SplicedBody>(std::move(own), std::move(kept), cuts);
  // Left for the listener to turn into 200, or 206 for a range, as with Write.
  res_.status = kWholeOrRange;
  res_.set_content_provider(body->size, std::string(content_type),
                            [body](size_t offset, size_t length, httplib::DataSink& sink) {
                              return body->WriteTo(offset, length, sink);
                            });
  written_ = true;
}

void Context::RenderAround(std::string_view name, std::string_view slot,
                           std::shared_ptr<const std::string> text) {
  // The marker takes the slot's place in the view, and each place where the template shows the
  // slot is later cut out and replaced by `text`. If the template never shows the slot, `text` is
  // not sent at all.
  const std::string& marker = slotMarker();
  (*view_)[std::string(slot)] = marker;
  Result<std::string> page = renderer_.Render(name, *view_, &texts_);
  if (!page.ok()) {
    renderFailed(name, page.status());
    return;
  }
  std::vector<std::pair<size_t, size_t>> cuts;
  for (size_t at = page->find(marker); at != std::string::npos;
       at = page->find(marker, at + marker.size())) {
    cuts.emplace_back(at, marker.size());
  }
  addPageHeaders();
  writeSpliced(std::move(*page), std::move(text), cuts, "text/html; charset=utf-8");
}

void Context::WriteAround(std::string head, std::shared_ptr<const std::string> kept,
                          std::string_view tail, std::string_view content_type) {
  // A zero-length cut at the end of head inserts `kept` between head and tail without removing
  // anything.
  const size_t at = head.size();
  head += tail;
  writeSpliced(std::move(head), std::move(kept), {{at, 0}}, content_type);
}

void Context::Render(std::string_view name, int status) { renderWith(name, *view_, status); }

Result<std::string> Context::RenderFragment(std::string_view name,
                                            const nlohmann::json& data) const {
  return renderer_.RenderBare(name, data, &texts_);
}

Result<std::shared_ptr<const void>> Context::TemplateVersion(std::string_view name) const {
  return renderer_.Version(name);
}

void Context::RenderError(std::string_view message, int status) {
  (*view_)["error"] = message;
  renderWith("public/error.html", *view_, status);
}

// Status 200, and no page headers are added because this data is not the view.
void Context::RenderErrorOnly(std::string_view message) {
  // The layout still needs where the stylesheet lives; the page itself gets only "error".
  nlohmann::json data = baseData();
  data["error"] = message;
  renderWith("public/error.html", data, 200);
}

void Context::RenderNotFound() { renderWith("public/404.html", baseData(), 404); }

void Context::Redirect(std::string_view location) {
  res_.set_header("Location", std::string(location));
  // A 302 with an empty body; the Location value is taken as given.
  Write(302, "", "text/html; charset=utf-8");
}

namespace {

template <class J>
std::string safeJson(const J& value) {
  std::string text = value.dump(-1, ' ', false, J::error_handler_t::replace);
  std::string safe;
  safe.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '<':
        safe += "\\u003c";
        break;
      case '>':
        safe += "\\u003e";
        break;
      case '&':
        safe += "\\u0026";
        break;
      default:
        safe += ch;
    }
  }
  return safe;
}

}  // namespace

std::string SafeJson(const nlohmann::json& value) { return safeJson(value); }
std::string SafeJson(const nlohmann::ordered_json& value) { return safeJson(value); }

void Context::Json(const nlohmann::json& value, int status) {
  Write(status, safeJson(value), "application/json; charset=utf-8");
}

void Context::Json(const nlohmann::ordered_json& value, int status) {
  Write(status, safeJson(value), "application/json; charset=utf-8");
}

void Context::Write(int status, std::string body, std::string_view content_type) {
  // 200 becomes kWholeOrRange; any other status is kept exactly as given.
  res_.status = status == 200 ? kWholeOrRange : status;
  res_.set_content(std::move(body), std::string(content_type));
  written_ = true;
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  res_.set_header(std::string(name), std::string(value));
}

void Context::AddPageHeader(std::string_view name, std::string_view value) {
  page_headers_.emplace_back(name, value);
}

}  // namespace halyard::server::web
