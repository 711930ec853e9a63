// Multi-process fixture: the console and its nodes as real programs, each in a throw-away
// directory with free ports on 127.0.0.1, a browser-like HTTP client with the login cookie, and
// read-only access to the console's registry. Everything started here is stopped by its owner.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_util.h"

namespace halyard::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Polls `done` every 50 ms until it holds or `limit` has passed; whether it held.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

inline fs::path FreshDir(const std::string& kind) {
  static int counter = 0;
  fs::path dir = fs::path(::testing::TempDir()) /
                 (kind + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// One program running in `dir`, standard error in dir/stderr.log (appended across restarts).
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(SIGKILL); }

  // `on_parent_death` reaches the program if the test process dies before stopping it.
  void Start(const fs::path& dir, const char* binary, int on_parent_death) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, on_parent_death);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      FILE* err = std::freopen("stderr.log", "a", stderr);
      (void)err;
      // Stopped by signals, so leak reports would only be noise; callbacks go straight to
      // 127.0.0.1 whatever the environment says about proxies.
      ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      for (const char* proxy :
           {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(proxy);
      }
      ::execl(binary, binary, nullptr);
      ::_exit(127);
    }
  }

  // Sends `signal`, waits up to 15 s for the exit, then kills. Returns the exit status, or -1
  // when the process did not exit by itself or was not running.
  int Stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    auto end = std::chrono::steady_clock::now() + 15s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A form body in the order written; a name may repeat.
using Form = std::vector<std::pair<std::string, std::string>>;

inline std::string FormEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

inline std::string EncodeForm(const Form& form) {
  std::string body;
  for (const auto& [name, value] : form) {
    if (!body.empty()) body += '&';
    body += FormEscape(name) + "=" + FormEscape(value);
  }
  return body;
}

struct Page {
  int status = 0;  // 0: no answer
  std::string body;
  std::string location;
  std::string content_type;
  std::string set_cookie;
};

// A row of the console's clients table.
struct ClientRow {
  int64_t id = 0;
  std::string name;
  int64_t state = -1;
  std::string addr;
  std::string mail;
  std::string hostname;
};

inline constexpr char kPasswd[] = "e2e-console-password";
inline constexpr char kSigningKey[] = "e2e-jwt-signing-key";
inline constexpr char kRpcSecret[] = "e2e-rpc-shared-secret";
inline constexpr char kUserAgent[] = "halyard-e2e/1.0";

// The console in its own directory with template/, static/ and i18n/ linked from the source tree.
class Console {
 public:
  // `extra_ini` is appended to server.ini (a [mailer] section, for instance).
  explicit Console(const std::string& extra_ini = "")
      : dir_(FreshDir("console")), http_port_(FreePort()), rpc_port_(FreePort()) {
    fs::create_symlink(fs::path(HALYARD_SOURCE_DIR) / "template", dir_ / "template");
    fs::create_symlink(fs::path(HALYARD_SOURCE_DIR) / "static", dir_ / "static");
    fs::create_symlink(fs::path(HALYARD_SOURCE_DIR) / "i18n", dir_ / "i18n");
    ini_ = "[app]\napp_passwd = " + std::string(kPasswd) +
           "\nhttp_listen_addr = 127.0.0.1:" + std::to_string(http_port_) +
           "\nlisten = 127.0.0.1:" + std::to_string(rpc_port_) + "\nrpc_secret = " + kRpcSecret +
           "\nallow_commands = /bin/echo,/bin/true,/bin/false,/bin/sleep,tr" +
           "\n[jwt]\nsigning_key = " + kSigningKey + "\n" + extra_ini;
    std::ofstream(IniPath()) << ini_;
    child_.Start(dir_, HALYARD_SERVER_BINARY, SIGKILL);
    ready_ = WaitFor([&] { return PortAccepts(http_port_) && PortAccepts(rpc_port_); });
  }
  ~Console() {
    child_.Stop(SIGKILL);
    fs::remove_all(dir_);
  }

  // Both listeners answered after the start.
  bool Ready() const { return ready_; }
  // Kills the program and starts it again in its directory, which it keeps with its database
  // and settings; true once both listeners answer again.
  bool Restart() {
    child_.Stop(SIGKILL);
    child_.Start(dir_, HALYARD_SERVER_BINARY, SIGKILL);
    ready_ = WaitFor([&] { return PortAccepts(http_port_) && PortAccepts(rpc_port_); });
    return ready_;
  }
  pid_t Pid() const { return child_.Pid(); }
  int HttpPort() const { return http_port_; }
  std::string RpcAddr() const { return "127.0.0.1:" + std::to_string(rpc_port_); }
  const fs::path& Dir() const { return dir_; }
  fs::path IniPath() const { return dir_ / "server.ini"; }
  const std::string& Ini() const { return ini_; }
  std::string Log() const { return ReadFile(dir_ / "stderr.log"); }

  // Logs in and keeps the cookie; false when the console refused.
  bool Login(const std::string& user = "admin", const std::string& passwd = kPasswd) {
    Page page =
        send("POST", "/login", EncodeForm({{"username", user}, {"passwd", passwd}}), {}, false);
    const std::string prefix = "access_token=";
    if (page.status != 302 || page.set_cookie.rfind(prefix, 0) != 0) return false;
    cookie_ = page.set_cookie.substr(0, page.set_cookie.find(';'));
    // The session's form token, as a script reads it from any page.
    const std::string home = Get("/").body;
    const std::string meta = "<meta name=\"csrf-token\" content=\"";
    const size_t at = home.find(meta);
    if (at == std::string::npos) return false;
    form_token_ =
        home.substr(at + meta.size(), home.find('"', at + meta.size()) - at - meta.size());
    return true;
  }
  void ForgetLogin() {
    cookie_.clear();
    form_token_.clear();
  }
  const std::string& FormToken() const { return form_token_; }

  // `target` is sent as written: escapes in it reach the console unchanged.
  Page Get(const std::string& target, const httplib::Headers& extra = {}) const {
    return send("GET", target, "", extra, true);
  }
  Page Post(const std::string& target, const Form& form, const httplib::Headers& extra = {}) const {
    return send("POST", target, EncodeForm(form), extra, true);
  }
  // `body` is sent as written, as a URL-encoded form.
  Page PostBody(const std::string& target, const std::string& body) const {
    return send("POST", target, body, {}, true);
  }
  // An action (a route that changes something) as the console's own button sends it: the query
  // of `target` posted as the form, with the form token.
  Page Act(const std::string& target) const {
    const size_t q = target.find('?');
    return PostBody(target.substr(0, q), q == std::string::npos ? "" : target.substr(q + 1));
  }
  // Act() for an action, Get() for any other page.
  Page Open(const std::string& target) const {
    for (const char* action :
         {"/crontab/task/stop?", "/crontab/task/start?", "/crontab/task/stopAll?",
          "/crontab/task/quickStart?", "/daemon/task/action?", "/deleteClient?"}) {
      if (target.rfind(action, 0) == 0) return Act(target);
    }
    return Get(target);
  }
  // A script request ("X-Requested-With: XMLHttpRequest").
  Page GetJson(const std::string& target) const {
    return Get(target, {{"X-Requested-With", "XMLHttpRequest"}});
  }

  // The rows of data/halyard_server.db's clients table in ID order, read without writing.
  std::vector<ClientRow> Clients() const {
    std::vector<ClientRow> rows;
    sqlite3* db = nullptr;
    const std::string path = (dir_ / "data" / "halyard_server.db").string();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT id, name, state, addr, mail, hostname FROM clients ORDER BY id",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      auto text = [&](int column) {
        const unsigned char* value = sqlite3_column_text(stmt, column);
        return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
      };
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows.push_back(ClientRow{.id = sqlite3_column_int64(stmt, 0),
                                 .name = text(1),
                                 .state = sqlite3_column_int64(stmt, 2),
                                 .addr = text(3),
                                 .mail = text(4),
                                 .hostname = text(5)});
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }
  std::optional<ClientRow> Client(const std::string& addr) const {
    for (ClientRow& row : Clients()) {
      if (row.addr == addr) return row;
    }
    return std::nullopt;
  }

 private:
  Page send(const std::string& method, const std::string& target, const std::string& body,
            const httplib::Headers& extra, bool with_cookie) const {
    httplib::Client http("127.0.0.1", http_port_);
    http.set_url_encode(false);
    http.set_read_timeout(70s);  // a page may wait a whole node call
    http.set_keep_alive(false);
    httplib::Headers headers = extra;
    headers.emplace("User-Agent", kUserAgent);
    if (with_cookie && !cookie_.empty()) headers.emplace("Cookie", cookie_);
    // Posts carry the form token in its header, as a script does.
    if (method == "POST" && with_cookie && !form_token_.empty() &&
        headers.find("X-CSRF-Token") == headers.end()) {
      headers.emplace("X-CSRF-Token", form_token_);
    }
    httplib::Result result =
        method == "GET" ? http.Get(target, headers)
                        : http.Post(target, headers, body, "application/x-www-form-urlencoded");
    Page page;
    if (!result) return page;
    page.status = result->status;
    page.body = result->body;
    page.location = result->get_header_value("Location");
    page.content_type = result->get_header_value("Content-Type");
    page.set_cookie = result->get_header_value("Set-Cookie");
    return page;
  }

  fs::path dir_;
  int http_port_;
  int rpc_port_;
  std::string ini_;
  std::string cookie_;
  std::string form_token_;
  bool ready_ = false;
  Child child_;
};

// A node registered with `console`: RPC on a free port of 127.0.0.1, task logs in ./logs.
class Node {
 public:
  explicit Node(const Console& console, const std::string& mail_to = "ops@example.com")
      : console_(console),
        dir_(FreshDir("node")),
        addr_("127.0.0.1:" + std::to_string(FreePort())) {
    std::ofstream(dir_ / "client.ini")
        << "[rpc]\nlisten = " << addr_ << "\nlocal_addr = " << addr_
        << "\nserver_addr = " << console.RpcAddr() << "\nsecret = " << kRpcSecret
        << "\n[log]\ndir = ./logs\n[mail]\nto = " << mail_to << "\n";
    Start();
  }
  ~Node() {
    Stop();
    fs::remove_all(dir_);
  }

  // Starts the program; true once it serves RPC and its registry row reads State 1.
  bool Start() {
    child_.Start(dir_, HALYARD_CLIENT_BINARY, SIGTERM);  // ends its runs too
    const int port = std::stoi(addr_.substr(addr_.rfind(':') + 1));
    registered_ = WaitFor([&] {
      std::optional<ClientRow> row = console_.Client(addr_);
      return row && row->state == 1 && PortAccepts(port);
    });
    return registered_;
  }
  // Interrupts the node, which ends its runs and resident tasks; its exit status.
  int Stop() { return child_.Stop(SIGTERM); }

  bool Registered() const { return registered_; }
  pid_t Pid() const { return child_.Pid(); }
  const std::string& Addr() const { return addr_; }
  const fs::path& Dir() const { return dir_; }
  std::string Log() const { return ReadFile(dir_ / "stderr.log"); }

 private:
  const Console& console_;
  fs::path dir_;
  std::string addr_;
  bool registered_ = false;
  Child child_;
};

// The fields of the task form for a new task running `command` `args`, on a schedule that
// comes only at midnight of 29 February, so that only run-now starts it.
inline Form TaskForm(const std::string& addr, const std::string& name, const std::string& command,
                     const std::string& args) {
  return {{"addr", addr},  {"taskName", name}, {"command", command},    {"args", args},
          {"minute", "0"}, {"hour", "0"},      {"day", "29"},           {"month", "2"},
          {"weekday", ""}, {"timeout", "0"},   {"optimeout", "ignore"}, {"maxConcurrent", "1"},
          {"mailTo", ""},  {"apiTo", ""}};
}

// The node's tasks as the list page's script reads them; null when the answer is not code 0.
inline nlohmann::json TaskList(const Console& console, const std::string& addr) {
  Page page = console.GetJson("/crontab/task/list?addr=" + FormEscape(addr));
  nlohmann::json answer = nlohmann::json::parse(page.body, nullptr, false);
  if (answer.is_discarded() || answer.value("code", -1) != 0) return nullptr;
  return answer["data"]["taskList"];
}

// The task named `name` on the node, or null.
inline nlohmann::json FindTask(const Console& console, const std::string& addr,
                               const std::string& name) {
  nlohmann::json list = TaskList(console, addr);
  if (!list.is_array()) return nullptr;
  for (const nlohmann::json& task : list) {
    if (task["Name"] == name) return task;
  }
  return nullptr;
}

// A run-now as the console's button starts it and its page follows it.
struct RunNow {
  Page started;           // the action's answer: a 302 to the run's page when the run started
  nlohmann::json status;  // the last status's "data" ("state" "ended" or "failed"); null if none
  std::string output;     // the task's log from the page's offset to its end after the run
};

// Starts task `task_id` of the node at `addr` from the console and polls the run's status, as its
// page does, until the run ended or the node refused it (at most `limit`); then reads the output
// through the tail from the offset the page starts at.
inline RunNow RunNowAndWait(const Console& console, const std::string& addr, int64_t task_id,
                            std::chrono::milliseconds limit = 30s) {
  RunNow run;
  const std::string task = "addr=" + FormEscape(addr) + "&taskId=" + std::to_string(task_id);
  run.started = console.Act("/crontab/task/quickStart?" + task);
  const std::string page = "/crontab/task/runNow?";
  const size_t offset_at = run.started.location.find("&offset=");
  if (run.started.status != 302 || run.started.location.rfind(page, 0) != 0 ||
      offset_at == std::string::npos) {
    return run;
  }
  const std::string query = run.started.location.substr(page.size());
  WaitFor(
      [&] {
        nlohmann::json answer = nlohmann::json::parse(
            console.GetJson("/crontab/task/runNowStatus?" + query).body, nullptr, false);
        if (answer.is_discarded() || answer.value("code", -1) != 0) return false;
        const std::string state = answer["data"].value("state", "");
        if (state != "ended" && state != "failed") return false;
        run.status = answer["data"];
        return true;
      },
      limit);
  if (run.status.is_null()) return run;
  std::string offset = run.started.location.substr(offset_at + 8);
  offset = offset.substr(0, offset.find('&'));
  // Each answer carries a piece of the log; an empty one after the run is its end.
  WaitFor(
      [&] {
        nlohmann::json answer = nlohmann::json::parse(
            console.GetJson("/crontab/task/tail?" + task + "&offset=" + offset).body, nullptr,
            false);
        if (answer.is_discarded() || answer.value("code", -1) != 0) return false;
        const nlohmann::json& data = answer["data"];
        const std::string text = data.value("text", "");
        run.output += text;
        offset = std::to_string(data.value("offset", int64_t{0}));
        return text.empty() && !data.value("running", false);
      },
      limit);
  return run;
}

// A console with `nodes` nodes, logged in; the start-up checks are test assertions.
class ConsoleTest : public ::testing::Test {
 protected:
  void StartAll(int nodes, const std::string& extra_ini = "") {
    console_ = std::make_unique<Console>(extra_ini);
    ASSERT_TRUE(console_->Ready()) << console_->Log();
    for (int i = 0; i < nodes; i++) {
      nodes_.push_back(std::make_unique<Node>(*console_));
      ASSERT_TRUE(nodes_.back()->Registered()) << nodes_.back()->Log() << console_->Log();
    }
    ASSERT_TRUE(console_->Login()) << console_->Log();
  }
  void TearDown() override {
    nodes_.clear();  // before the console: a stopping node may still call it
    console_.reset();
  }

  Console& console() { return *console_; }
  Node& node(size_t i) { return *nodes_.at(i); }

  std::unique_ptr<Console> console_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace halyard::e2e
