// Fixtures for the console's tests: a throw-away working directory with minimal templates and
// static files, settings published directly, and a real listener on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "model/db.h"
#include "model/schema.h"
#include "model/table.h"
#include "server/conf/conf.h"
#include "server/handle/auth.h"
#include "server/handle/csrf.h"
#include "server/handle/token.h"
#include "server/router.h"
#include "server/web/app.h"

namespace halyard::server::testing {

// A temporary directory with template/ (layout, error pages, login, index, readme) and static/.
class ConsoleDir {
 public:
  ConsoleDir() {
    char pattern[] = "/tmp/console_test_XXXXXX";
    root_ = mkdtemp(pattern);
    Write("template/layouts/layout.html", "<html><body>{{{content}}}</body></html>");
    Write("template/public/404.html", "<p id=\"nf\">not found</p>");
    Write("template/public/error.html", "<p id=\"error-message\">{{error}}</p>");
    Write("template/login.html",
          "<form id=\"login-form\">login{{#user}}USER{{/user}}{{#loginError}}|{{loginName}}"
          "{{#loginRemember}}|remember{{/loginRemember}}|{{loginError}}{{/loginError}}</form>");
    Write("template/index.html", "<h1>nodes of {{user.user}}</h1>");
    Write("template/readme.html", "<h1>help</h1>");
    Write("template/public/confirm.html",
          "<p id=\"confirm\">{{confirmQuestion}}</p><form method=\"post\" "
          "action=\"{{confirmAction}}\">{{#confirmFields}}[{{name}}={{value}}]{{/confirmFields}}"
          "[csrf_token={{csrfToken}}]</form>");
    Write("static/app.css", "body{}");
    halyard::model::CreateDB("sqlite3", {root_ + "/data/console.db"});
    halyard::model::CreateAndMigrate<halyard::model::Client>().IgnoreError();
    if (!handle::SyncSessions().ok()) std::abort();
  }
  ~ConsoleDir() { std::filesystem::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::path path = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string Path(const std::string& rel = "") const { return root_ + "/" + rel; }

 private:
  std::string root_;
};

// The settings of a test console: password "pw", signing key "key".
inline void PublishTestSettings(std::string signing_key = "key") {
  conf::App app;
  app.Passwd = "pw";
  app.AllowCommands = {"php", "sh", "A", "B", "C", "/bin/echo", "/bin/sleep", "x"};
  conf::Jwt jwt;
  jwt.JWTSigningKey = std::move(signing_key);
  conf::PublishForTesting(app, jwt, conf::Mailer{});
}

// The shipped message catalogs, read once.
inline std::shared_ptr<const web::Catalogs> ShippedCatalogs() {
  static const std::shared_ptr<const web::Catalogs> catalogs = [] {
    Result<std::shared_ptr<const web::Catalogs>> loaded =
        web::Catalogs::Load(HALYARD_SOURCE_DIR "/i18n");
    if (!loaded.ok()) std::abort();
    return *loaded;
  }();
  return catalogs;
}

// The console's routes served on a free port of 127.0.0.1 from `dir`, with the shipped texts.
class TestConsole {
 public:
  // `before` registers routes ahead of the console's (without its chain), `extra` after them.
  explicit TestConsole(const ConsoleDir& dir, std::function<void(web::App&)> extra = nullptr,
                       web::FrontOptions front = {.workers = 8},
                       std::function<void(web::App&)> before = nullptr)
      : app_(web::AppOptions{.static_prefix = "/static",
                             .static_root = dir.Path("static"),
                             .template_dir = dir.Path("template"),
                             .catalogs = ShippedCatalogs(),
                             .front = std::move(front)}) {
    if (before) before(app_);
    router(app_);
    if (extra) extra(app_);
    if (!app_.Listen("127.0.0.1:0").ok()) std::abort();
    serving_ = std::thread([this] { app_.Serve(); });
    for (int i = 0; i < 200 && !Client().Get("/static/app.css"); i++) usleep(5000);
  }
  ~TestConsole() {
    app_.Stop();
    serving_.join();
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", app_.Port());
    client.set_follow_location(false);
    return client;
  }
  web::App& App() { return app_; }

 private:
  web::App app_;
  std::thread serving_;
};

// Sends `request` (a whole HTTP/1.1 request) as written and returns the whole answer.
inline std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return "";
  }
  (void)!::write(fd, request.data(), request.size());
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
    answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// The form token of the session that the token cookie's value `token` names, under the test
// signing key, for a console whose clock reads `now`.
inline std::string FormTokenOf(const std::string& token, const std::string& signing_key = "key",
                               int64_t now = std::time(nullptr)) {
  Result<nlohmann::json> claims = handle::VerifyToken(token, signing_key, now);
  if (!claims.ok()) return "";
  return handle::FormToken(signing_key, claims->value("sid", ""));
}

// The token cookie's value out of a Set-Cookie header, e.g. "access_token=abc; Path=/".
inline std::string CookieValue(const std::string& set_cookie) {
  size_t eq = set_cookie.find('=');
  size_t semi = set_cookie.find(';');
  return set_cookie.substr(eq + 1, semi - eq - 1);
}

}  // namespace halyard::server::testing
