// App: the console's HTTP side. It owns the listener (a Front, which bounds what a client can
// send before a worker sees its request), matches routes by exact path and method, serves static
// files, runs the chain of steps in front of every page route, turns failures and error statuses
// into the error pages, and puts the security headers on every answer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/status.h"
#include "server/web/form.h"
#include "server/web/front.h"
#include "server/web/i18n.h"
#include "server/web/render.h"

namespace halyard::server::web {

class Context;
class ConsoleServer;

// The methods a route takes, as a bit set.
enum Methods : unsigned {
  kGet = 1u << 0,
  kPost = 1u << 1,
  kPut = 1u << 2,
  kDelete = 1u << 3,
  kConnect = 1u << 4,
  kHead = 1u << 5,
  kPatch = 1u << 6,
  kOptions = 1u << 7,
  kTrace = 1u << 8,
  kAny = (1u << 9) - 1,
};

using Handler = std::function<void(Context&)>;
// A chain step: returns false when it has answered and the request ends there.
using Step = std::function<bool(Context&)>;
// Told of every answered request: the route it matched and the status sent. The route is the
// path as registered ("/crontab/task/list", "/debug/pprof/:key"), "static" for the static
// files, or "unmatched": never the path of the request.
using RequestObserver = std::function<void(std::string_view route, int status)>;

struct AppOptions {
  bool debug = false;  // log one line per request
  // URL prefix of the static files (e.g. "/static") and the directory they come from.
  std::string static_prefix = "/static";
  std::string static_root = "static";
  std::string template_dir = "template";
  // The pages' texts in each language (empty ones show each text's key).
  std::shared_ptr<const Catalogs> catalogs = std::make_shared<const Catalogs>();
  // The largest request body read; a task form with long arguments fits many times over.
  size_t max_body_bytes = size_t{32} << 20;
  // The listener: workers, deadlines and caps on connections and request heads, and TLS when
  // `front.tls` is set. Its `headers` are set by App (the security headers).
  FrontOptions front;
};

// The headers of every answer: pages, JSON, static files, redirects and every error, including
// those the listener writes itself. Over HTTPS, Strict-Transport-Security is added to them.
const std::vector<std::pair<std::string, std::string>>& SecurityHeaders();

class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Adds a step to the chain of every page route registered after it.
  void Use(Step step);
  // Registers `handler` for the exact `path` and the methods in `methods`.
  void Handle(unsigned methods, const std::string& path, Handler handler);
  // Registers `handler` for `prefix` followed by exactly one more path element, which the
  // handler finds as the parameter `param` (e.g. "/debug/pprof/" + "key").
  void HandleElement(unsigned methods, const std::string& prefix, const std::string& param,
                     Handler handler);
  // Sets the observer of every request, whether a route, the static files or the listener's
  // own error answers (a malformed request, a body too large) answered it. Call before Serve;
  // the observer must be thread-safe.
  void OnRequest(RequestObserver observer);

  // Binds "host:port" (port 0 picks a free one). Errors name the address.
  Status Listen(const std::string& addr);
  int Port() const { return front_->Port(); }
  // Whether the console serves HTTPS; Scheme() is then "https", else "http".
  bool Secure() const { return options_.front.tls != nullptr; }
  const char* Scheme() const { return Secure() ? "https" : "http"; }
  // Serves until Stop() or a failure. Blocks.
  void Serve();
  void Stop();

  // Reads one request from `stream` and answers it there, as a worker serves a connection whose
  // request head has arrived; `last` means the answer closes the connection. Returns whether the
  // stream may carry another request. The fuzz targets feed requests through it without a
  // socket.
  bool ServeStream(httplib::Stream& stream, bool last);

  const Renderer& renderer() const { return renderer_; }

 private:
  struct Route {
    unsigned methods;
    Handler handler;
    std::vector<Step> chain;
    std::string param;  // element routes only
  };

  // The route whose path matches `path`, with the path element of an element route.
  struct Match {
    const Route* route = nullptr;
    std::string element;
    std::string label;  // as RequestObserver says
  };
  Match match(const std::string& path) const;
  bool isStatic(const std::string& path) const;
  void observe(const std::string& path, int status) const;

  // The steps of the constructor: the listener's settings, its routing of requests without and
  // with a body, and the answers to what it refuses by itself.
  void configureListener(const FrontOptions& front);
  void routeBodylessRequests();
  void routeRequestsWithBody();
  httplib::Server::HandlerResponse answerListenerError(const httplib::Request& req,
                                                       httplib::Response& res);

  void dispatch(const httplib::Request& req, httplib::Response& res, Values body);
  void route(Context& c, unsigned method);
  void serveStatic(Context& c, unsigned method);
  void finish(Context& c);

  const AppOptions options_;
  const Renderer renderer_;
  std::unique_ptr<ConsoleServer> server_;
  std::unique_ptr<Front> front_;
  // Filled before Serve, read-only while serving.
  std::vector<Step> chain_;
  std::map<std::string, Route, std::less<>> exact_;
  std::map<std::string, Route, std::less<>> element_;
  RequestObserver observer_;
};

// The bit of a method name; 0 for one the console does not know.
unsigned MethodBit(std::string_view method);

}  // namespace halyard::server::web
