#include "server/web/app.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "libs/errno_status.h"
#include "libs/fd_io.h"
#include "libs/log.h"
#include "libs/net_addr.h"
#include "libs/unique_fd.h"
#include "server/web/context.h"
#include "server/web/ranges.h"

namespace halyard::server::web {

// The listener's request handling, called once per request by the Front instead of from the
// listener's own accept loop.
class ConsoleServer final : public httplib::Server {
 public:
  // The listener streams a body from a content provider only while its own listening socket
  // looks open; it never listens here, so that socket is a descriptor of ours it never uses.
  ConsoleServer() : placeholder_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    svr_sock_ = placeholder_.get();
  }
  ~ConsoleServer() override { svr_sock_ = INVALID_SOCKET; }

  // Reads one request from `stream` and answers it; see httplib::Server::process_request.
  bool ProcessRequest(httplib::Stream& stream, bool close_connection, bool& connection_closed,
                      const std::function<void(httplib::Request&)>& setup) {
    return process_request(stream, close_connection, connection_closed, setup);
  }

 private:
  UniqueFd placeholder_;
};

namespace {

// No route of the console has a longer path.
constexpr size_t kLongestRoutedPath = 64;

// Set by the error handler while a worker serves a request that the listener refused by itself;
// the connection is then closed.
thread_local bool close_after_answer = false;

std::string_view contentType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

// The real path of `path`, or empty when it does not exist.
std::string realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return "";
  return buffer;
}

// The fields of a multipart body, files left out. A body over `limit` bytes sets status 413, one
// that cannot be read in full 400; both give nullopt.
std::optional<Values> readMultipart(const httplib::ContentReader& reader, size_t limit,
                                    httplib::Response& res) {
  Values values;
  std::string current_name;
  std::string current_value;
  bool is_file = false;
  size_t total = 0;
  const bool complete = reader(
      [&](const httplib::MultipartFormData& file) {
        if (!current_name.empty() && !is_file) values.emplace_back(current_name, current_value);
        current_name = file.name;
        current_value.clear();
        is_file = !file.filename.empty();
        return true;
      },
      [&](const char* data, size_t length) {
        total += length;
        if (total > limit) return false;
        if (!is_file) current_value.append(data, length);
        return true;
      });
  if (!complete) {
    res.status = total > limit ? 413 : 400;
    return std::nullopt;
  }
  if (!current_name.empty() && !is_file) values.emplace_back(current_name, current_value);
  return values;
}

// The fields of a request body: a multipart body's, a url-encoded form's, none for other types.
// A body over `limit` bytes sets status 413, one that cannot be read in full 400; both give
// nullopt.
std::optional<Values> readBody(const httplib::Request& req, const httplib::ContentReader& reader,
                               size_t limit, httplib::Response& res) {
  if (req.is_multipart_form_data()) return readMultipart(reader, limit, res);
  std::string text;
  bool too_large = false;
  const bool complete = reader([&](const char* data, size_t length) {
    if (text.size() + length > limit) {
      too_large = true;
      return false;
    }
    text.append(data, length);
    return true;
  });
  // A body cut short (the client stopped sending, or its deadline passed) is never handled
  // as if it were whole.
  if (too_large || !complete) {
    res.status = too_large ? 413 : 400;
    return std::nullopt;
  }
  const std::string& type = req.get_header_value("Content-Type");
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) return ParseUrlEncoded(text);
  return Values{};
}

// The options of the Front: those given, with the security headers on its own answers.
FrontOptions withSecurityHeaders(FrontOptions front) {
  front.headers = SecurityHeaders();
  // Browsers that have met the console over HTTPS refuse plain HTTP to it for a year. Over plain
  // HTTP the header would mean nothing (browsers ignore it there).
  if (front.tls) front.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
  return front;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& SecurityHeaders() {
  // Everything a page loads comes from the console itself: its script and stylesheet are files
  // under the static directory, and no template holds inline script, style or handlers.
  static const std::vector<std::pair<std::string, std::string>> kHeaders = {
      {"Content-Security-Policy",
       "default-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'; "
       "object-src 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
  };
  return kHeaders;
}

unsigned MethodBit(std::string_view method) {
  static const std::pair<std::string_view, unsigned> kBits[] = {
      {"GET", kGet},       {"POST", kPost},       {"PUT", kPut},
      {"DELETE", kDelete}, {"CONNECT", kConnect}, {"HEAD", kHead},
      {"PATCH", kPatch},   {"OPTIONS", kOptions}, {"TRACE", kTrace},
  };
  for (const auto& [name, bit] : kBits) {
    if (name == method) return bit;
  }
  return 0;
}

App::App(AppOptions options)
    : options_(std::move(options)),
      renderer_(options_.template_dir),
      server_(std::make_unique<ConsoleServer>()) {
  const FrontOptions front = withSecurityHeaders(options_.front);
  front_ = std::make_unique<Front>(
      front, [this](Connection& conn, bool last) { return ServeStream(conn, last); },
      [this](int status) {
        if (observer_) observer_("unmatched", status);
      });
  configureListener(front);
  routeBodylessRequests();
  routeRequestsWithBody();
  // Errors the listener answers by itself (a malformed request, a body too large).
  server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        return answerListenerError(req, res);
      }));
}

void App::configureListener(const FrontOptions& front) {
  // Only the Keep-Alive header of answers reads these; the Front keeps the connections.
  server_->set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(front.idle_timeout).count());
  server_->set_keep_alive_max_count(front.max_requests_per_connection);
  server_->set_payload_max_length(options_.max_body_bytes);
  httplib::Headers headers;
  for (const auto& [name, value] : front.headers) headers.emplace(name, value);
  server_->set_default_headers(std::move(headers));
}

void App::routeBodylessRequests() {
  // Requests without a body are routed before the listener's own routing, which matches the
  // path against a regular expression: its matcher recurses once per character, and a path of
  // 8 KB touches megabytes of a worker's stack, which then stay resident. CONNECT and TRACE have
  // no registration call there at all.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" ||
        req.method == "CONNECT" || req.method == "TRACE") {
      dispatch(req, res, {});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

void App::routeRequestsWithBody() {
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    std::optional<Values> body = readBody(req, reader, options_.max_body_bytes, res);
    if (body) dispatch(req, res, std::move(*body));
  };
  // Requests with a body need the listener's body reader, so its routing: the expression is
  // bounded, and a longer path, which no route has, gets the not-found page from the listener.
  const std::string any_path = ".{0," + std::to_string(kLongestRoutedPath) + "}";
  server_->Post(any_path, with_body);
  server_->Put(any_path, with_body);
  server_->Patch(any_path, with_body);
  server_->Delete(any_path, with_body);
}

httplib::Server::HandlerResponse App::answerListenerError(const httplib::Request& req,
                                                          httplib::Response& res) {
  if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  Context c(req, res, {}, renderer_, *options_.catalogs);
  int status = res.status;
  if (status == 404) {
    c.RenderNotFound();
  } else {
    c.View() = BaseViewData(options_.static_prefix);
    c.View()["langBack"] = c.Target();
    c.RenderError(c.Text("error_unavailable"), status);
  }
  // Answered here only, never by dispatch, which always writes a body.
  observe(req.path, status);
  // A request the listener could not take (malformed, too large) leaves the connection at
  // an unknown point of the byte stream: it carries nothing more.
  res.set_header("Connection", "close");
  close_after_answer = true;
  return httplib::Server::HandlerResponse::Handled;
}

App::~App() { Stop(); }

void App::Use(Step step) { chain_.push_back(std::move(step)); }

void App::Handle(unsigned methods, const std::string& path, Handler handler) {
  exact_[path] = Route{methods, std::move(handler), chain_, ""};
}

void App::HandleElement(unsigned methods, const std::string& prefix, const std::string& param,
                        Handler handler) {
  element_[prefix] = Route{methods, std::move(handler), chain_, param};
}

void App::OnRequest(RequestObserver observer) { observer_ = std::move(observer); }

bool App::isStatic(const std::string& path) const {
  const std::string& prefix = options_.static_prefix;
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         path[prefix.size()] == '/';
}

App::Match App::match(const std::string& path) const {
  Match found;
  if (auto it = exact_.find(path); it != exact_.end()) {
    found.route = &it->second;
    found.label = it->first;
    return found;
  }
  for (const auto& [prefix, r] : element_) {
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        path.find('/', prefix.size()) == std::string::npos) {
      found.route = &r;
      found.element = path.substr(prefix.size());
      found.label = prefix + ":" + r.param;
      return found;
    }
  }
  found.label = "unmatched";
  return found;
}

void App::observe(const std::string& path, int status) const {
  if (!observer_) return;
  // A handler that set no status leaves the listener's default, which sends 200.
  if (status < 0) status = 200;
  observer_(isStatic(path) ? "static" : match(path).label, status);
}

Status App::Listen(const std::string& addr) {
  Result<HostPort> host_port = SplitHostPort(addr);
  if (!host_port.ok()) return host_port.status().Wrap("listen " + addr);
  if (host_port->port < 0 || host_port->port > 65535) {
    return Status::Error("listen " + addr + ": invalid port");
  }
  return front_->Listen(host_port->host, host_port->port);
}

void App::Serve() { front_->Serve(); }

void App::Stop() { front_->Stop(); }

bool App::ServeStream(httplib::Stream& stream, bool last) {
  close_after_answer = false;
  bool closed = false;
  const bool ok = server_->ProcessRequest(stream, last, closed, [](httplib::Request& req) {
    // Thousands of "0-" ranges would each send the whole body again.
    LimitRanges(req.ranges, kMaxRanges);
  });
  return ok && !closed && !close_after_answer;
}

void App::dispatch(const httplib::Request& req, httplib::Response& res, Values body) {
  const auto started = std::chrono::steady_clock::now();
  Context c(req, res, std::move(body), renderer_, *options_.catalogs);
  unsigned method = MethodBit(req.method);
  try {
    if (isStatic(req.path)) {
      serveStatic(c, method);
    } else {
      route(c, method);
    }
  } catch (const std::exception& e) {
    LOGF("[Recovery] panic recovered: {} {} {}", req.method, req.path, e.what());
    if (!c.Written()) c.RenderError(c.Text("error_unavailable"), 500);
  } catch (...) {
    LOGF("[Recovery] panic recovered: {} {} unknown failure", req.method, req.path);
    if (!c.Written()) c.RenderError(c.Text("error_unavailable"), 500);
  }
  finish(c);
  observe(req.path, res.status);
  if (options_.debug) {
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    LOGF("[DBUG] {} {:>9}us {} {} {}", res.status, took.count(), c.ClientIP(), req.method,
         req.path);
  }
}

void App::finish(Context& c) {
  // A status from 400 on with nothing written gets its error page.
  if (c.Written()) return;
  int status = c.Status();
  if (status == 404) {
    c.RenderNotFound();
  } else if (status >= 400 && status <= 511) {
    c.View() = BaseViewData(options_.static_prefix);
    c.View()["langBack"] = c.Target();
    c.RenderError(c.Text("error_unavailable"), status);
  }
}

void App::route(Context& c, unsigned method) {
  Match m = match(c.Path());
  const Route* found = m.route;
  // A path the route table lacks, or a method its route does not take, never runs the chain.
  if (found == nullptr || (found->methods & method) == 0) {
    c.RenderNotFound();
    return;
  }
  if (!found->param.empty()) c.SetPathParam(found->param, std::move(m.element));
  for (const Step& step : found->chain) {
    if (!step(c)) return;
  }
  found->handler(c);
}

void App::serveStatic(Context& c, unsigned method) {
  if ((method & (kGet | kHead)) == 0) {
    c.RenderNotFound();
    return;
  }
  std::string_view rel = std::string_view(c.Path()).substr(options_.static_prefix.size() + 1);
  // Any ".." element or NUL is refused outright; the real-path check below also catches
  // symbolic links that lead out of the root.
  bool bad = rel.empty() || rel.find('\0') != std::string_view::npos;
  size_t start = 0;
  while (!bad && start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string_view piece =
        rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (piece == "..") bad = true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string root = realPath(options_.static_root);
  std::string file =
      bad || root.empty() ? "" : realPath(options_.static_root + "/" + std::string(rel));
  struct stat info {};
  if (file.empty() || file.compare(0, root.size() + 1, root + "/") != 0 ||
      ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    c.RenderNotFound();
    return;
  }
  std::string etag = fmt::format("\"{}-{}\"", info.st_mtime, info.st_size);
  c.AddHeader("ETag", etag);
  c.AddHeader("Cache-Control", "no-cache");
  if (c.Header("If-None-Match") == etag) {
    c.Write(304, "", contentType(file));
    return;
  }
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  Result<std::string> content =
      fd ? ReadAll(fd.get(), file) : Result<std::string>(ErrnoStatus("open " + file, errno));
  if (!content.ok()) {
    c.RenderNotFound();
    return;
  }
  c.Write(200, std::move(*content), contentType(file));
}

}  // namespace halyard::server::web
