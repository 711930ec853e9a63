// Context: one page request as the chain and the handlers see it: its parameters, its view
// data, the checked token, and the ways to answer (render, error page, redirect, JSON).
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/status.h"
#include "server/web/form.h"
#include "server/web/i18n.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace halyard::server::web {

class Renderer;

class Context {
 public:
  // `body` holds the form fields of the body (URL-encoded or multipart), in order. The page's
  // language is chosen from the request's language cookie and Accept-Language.
  Context(const httplib::Request& req, httplib::Response& res, Values body,
          const Renderer& renderer, const Catalogs& catalogs);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const std::string& Method() const;
  // The request path as received, without the query.
  const std::string& Path() const;
  // The request target as sent (path and query).
  const std::string& Target() const;
  // The peer address of the connection, without the port. No forwarding header is trusted.
  const std::string& ClientIP() const;
  // The first value of a header; empty when absent.
  std::string Header(std::string_view name) const;
  // Whether the request came from the page's script ("X-Requested-With: XMLHttpRequest").
  bool IsScriptRequest() const;

  // The first value of `name` in the form body, else in the query; empty when absent.
  std::string Param(std::string_view name) const;
  // The same, nullopt when the parameter is absent from both.
  std::optional<std::string> ParamIfPresent(std::string_view name) const;
  // The query's parameters, in the order sent.
  const Values& QueryParams() const { return query_; }
  // The form body's fields, in the order sent.
  const Values& BodyFields() const { return body_; }
  // The first value of `name` in the form body only.
  std::string BodyParam(std::string_view name) const;
  // Every value of `name` in the form body, in the order sent.
  std::vector<std::string> BodyParams(std::string_view name) const;

  // A path element named by the route (e.g. "key" of "/debug/pprof/<key>"); empty when absent.
  std::string PathParam(std::string_view name) const;
  void SetPathParam(std::string name, std::string value);

  // The language of the page and its texts (see Catalog).
  Language Lang() const { return language_; }
  const Catalog& Texts() const { return texts_; }
  const std::string& Text(const std::string& key) const { return texts_.Text(key); }
  std::string Fill(const std::string& key,
                   const std::vector<std::pair<std::string_view, std::string>>& values) const {
    return texts_.Fill(key, values);
  }

  // The view data of the page: the common entries, "user", "langBack" (the request target, where
  // the language switch returns to), and the handler's own.
  nlohmann::json& View();
  // The claims of the token that passed the check, if any.
  const nlohmann::json* Jwt() const;
  void SetJwt(nlohmann::json claims);

  // Renders `name` in the layout with the view data, answering with `status`; a failure ends
  // the request with 500 and the error page.
  void Render(std::string_view name, int status = 200);
  // Renders `name` in the layout like Render, with `text` (HTML, sent as it stands) wherever the
  // view entry `slot` is inserted unescaped ({{{slot}}}). `text` goes out from where it is kept,
  // never copied into the page: a list of a thousand rows is megabytes.
  void RenderAround(std::string_view name, std::string_view slot,
                    std::shared_ptr<const std::string> text);
  // Renders template `name` alone (no layout) with `data` and the page's texts and returns the
  // text.
  Result<std::string> RenderFragment(std::string_view name, const nlohmann::json& data) const;
  // The current version of template `name` (see Renderer::Version).
  Result<std::shared_ptr<const void>> TemplateVersion(std::string_view name) const;
  // Renders "public/error.html" with the view data and "error" = `message`.
  void RenderError(std::string_view message, int status = 200);
  // Renders "public/error.html" with a data map holding only "error" = `message`.
  void RenderErrorOnly(std::string_view message);
  // Renders "public/404.html" with status 404 and no view data of its own.
  void RenderNotFound();
  // 302 to `location`, written as given.
  void Redirect(std::string_view location);
  // Writes `value` as compact JSON ("application/json; charset=utf-8").
  void Json(const nlohmann::json& value, int status = 200);
  void Json(const nlohmann::ordered_json& value, int status = 200);
  // Writes `body` with `content_type`.
  void Write(int status, std::string body, std::string_view content_type);
  // Writes `head`, `*kept` and `tail` as one body with status 200; `*kept` goes out from where
  // it is kept, never copied.
  void WriteAround(std::string head, std::shared_ptr<const std::string> kept, std::string_view tail,
                   std::string_view content_type);
  // Sets a response header (for Set-Cookie, several may be added).
  void AddHeader(std::string_view name, std::string_view value);
  // Sets a response header only if the answer turns out to be a page rendered with the view
  // data (Render, RenderAround, RenderError): for what the view data shows once, such as a
  // flash message whose cookie goes with the page that shows it.
  void AddPageHeader(std::string_view name, std::string_view value);

  // Whether an answer has been written.
  bool Written() const { return written_; }
  int Status() const;

  const httplib::Request& Request() const { return req_; }

 private:
  void renderWith(std::string_view name, const nlohmann::json& data, int status);
  // Adds the headers of AddPageHeader: the view data has been rendered.
  void addPageHeaders();
  // The entries a page gets even without the chain: BaseViewData and "langBack".
  nlohmann::json baseData() const;
  // Answers with `own`, each of `cuts` (offset and length into `own`, in order) replaced by
  // `*kept`.
  void writeSpliced(std::string own, std::shared_ptr<const std::string> kept,
                    const std::vector<std::pair<size_t, size_t>>& cuts,
                    std::string_view content_type);
  // Logs a failed render of `name` and answers 500 with the error page, unless written.
  void renderFailed(std::string_view name, const ::halyard::Status& failure);

  const httplib::Request& req_;
  httplib::Response& res_;
  const Values body_;
  Values query_;
  const Renderer& renderer_;
  const Language language_;
  const Catalog& texts_;
  std::string client_ip_;
  std::string target_;
  std::unique_ptr<nlohmann::json> view_;
  std::unique_ptr<nlohmann::json> jwt_;
  std::vector<std::pair<std::string, std::string>> path_params_;
  std::vector<std::pair<std::string, std::string>> page_headers_;
  bool written_ = false;
};

// Compact JSON with < > & written as \u003c \u003e \u0026, so that JSON embedded in a page can
// never close a tag; invalid UTF-8 becomes U+FFFD. What Context::Json writes.
std::string SafeJson(const nlohmann::json& value);
std::string SafeJson(const nlohmann::ordered_json& value);

// The entries every page gets even without the chain (the layout needs them): "title",
// "appVersion", "runtimeVersion" and "staticDir".
nlohmann::json BaseViewData(std::string_view static_dir);

}  // namespace halyard::server::web
