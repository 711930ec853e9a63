// The console's /metrics: the bearer token, the exposition, and the counters moved by real
// requests and by the Logic calls of nodes.
#include "server/handle/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/stat.h"
#include "libs/log.h"
#include "libs/metrics/testing/exposition.h"
#include "libs/rpc/rpc.h"
#include "model/table.h"
#include "proto/call.h"
#include "server/handle/logic.h"
#include "server/handle/notify.h"
#include "server/startup.h"
#include "server/testing/console_fixture.h"
#include "server/testing/node_double.h"

namespace halyard::server::handle {
namespace {

using namespace std::chrono_literals;
using Samples = std::map<std::string, double>;

// The token the fixture publishes; the tests send it after "Bearer ".
const char kToken[] = "scrape-token-7f3a";

// Publishes the test settings again with only the metrics token and the mailer replaced, keeping
// the rest of the current App.
void publish(std::string metrics_token, conf::Mailer mailer = {}) {
  testing::PublishTestSettings();
  conf::App app = *conf::AppService();
  app.MetricsToken = std::move(metrics_token);
  conf::PublishForTesting(app, *conf::JwtService(), std::move(mailer));
}

class MetricsTest : public ::testing::Test {
 protected:
  // Settings first, then the console, then the logic RPC server on a free port, served on its own
  // thread; a failed Listen aborts, since no test could run. The destructor stops and joins that
  // thread before the members are destroyed.
  MetricsTest() : logic_({LogicService()}) {
    publish(kToken);
    console_ = std::make_unique<testing::TestConsole>(dir_);
    if (!logic_.Listen("127.0.0.1:0").ok()) std::abort();
    serving_ = std::thread([this] { logic_.Serve(); });
  }
  ~MetricsTest() override {
    logic_.Shutdown();
    serving_.join();
  }

  // An empty authorization sends the request with no header at all.
  httplib::Result scrape(const std::string& authorization) {
    httplib::Headers headers;
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    return console_->Client().Get("/metrics", headers);
  }
  // The samples of a scrape with the right token; fails the test when the text is malformed.
  Samples samples() {
    auto res = scrape(std::string("Bearer ") + kToken);
    EXPECT_TRUE(res && res->status == 200);
    // Returns an empty map on failure, so the test goes on and the caller's checks report what is
    // missing.
    if (!res) return {};
    Result<Samples> parsed = metrics::testing::ParseExposition(res->body);
    EXPECT_TRUE(parsed.ok()) << parsed.status().message() << "\n" << res->body;
    return parsed.ok() ? *parsed : Samples{};
  }
  template <class A, class R>
  Status call(const char* method, const A& arg, R* reply) {
    // Each call goes through pool_ to the port the logic server chose.
    return proto::Call(pool_, "127.0.0.1:" + std::to_string(logic_.Port()), method, arg, reply);
  }

  // Declared before console_, so the directory outlives the console when the fixture is destroyed.
  testing::ConsoleDir dir_;
  std::unique_ptr<testing::TestConsole> console_;
  rpc::Server logic_;
  std::thread serving_;
  rpc::Pool pool_;
};

// The change of each sample between two scrapes (a series new in `after` counts from 0).
Samples delta(const Samples& before, const Samples& after) {
  // Only non-zero changes are kept, so an expectation lists exactly what moved: before 3 and after
  // 5 gives 2, a new series at 1 gives 1, and an unchanged one is absent. A series found only in
  // before is ignored.
  Samples out;
  for (const auto& [key, value] : after) {
    auto it = before.find(key);
    const double change = value - (it == before.end() ? 0 : it->second);
    if (change != 0) out[key] = change;
  }
  return out;
}

TEST(MetricsOffTest, OffUnlessATokenIsSet) {
  testing::ConsoleDir dir;
  publish("");
  testing::TestConsole console(dir);
  // Without a token, even a well-formed bearer is answered 404, the same page as an unknown path.
  for (const char* authorization : {"", "Bearer ", "Bearer anything"}) {
    SCOPED_TRACE(authorization);
    httplib::Headers headers;
    // The empty case sends no header.
    if (*authorization != '\0') headers.emplace("Authorization", authorization);
    auto res = console.Client().Get("/metrics", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_NE(res->body.find("not found"), std::string::npos) << "the console's 404 page";
  }
}

TEST_F(MetricsTest, TheBearerTokenIsChecked) {
  struct Case {
    const char* what;
    std::string authorization;  // "" sends no header
    int status;
  } cases[] = {
      {"no header", "", 401},
      {"a wrong token", "Bearer wrong", 401},
      {"the token cut short", std::string("Bearer ") + std::string(kToken, sizeof(kToken) - 2),
       401},
      {"the token and more", std::string("Bearer ") + kToken + "x", 401},
      {"another scheme", std::string("Basic ") + kToken, 401},
      {"the bare token", kToken, 401},
      {"an empty token", "Bearer ", 401},
      {"the right token, no login cookie needed", std::string("Bearer ") + kToken, 200},
      {"the scheme in any case", std::string("bEARER ") + kToken, 200},
  };
  // The cut-short case takes sizeof - 2 bytes: sizeof counts the terminating NUL, so this drops
  // the token's last character. The scheme is matched in any case, the token only exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = scrape(c.authorization);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A refusal must name the scheme and leak no metric name; a success must carry the Prometheus
    // text type and set no cookie, since the route lies outside the login chain.
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(res->body.find("halyard_console"), std::string::npos);
    } else {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_FALSE(res->has_header("Set-Cookie"));
    }
  }
}

TEST_F(MetricsTest, EveryFamilyIsExposedWithItsFixedSeries) {
  auto res = scrape(std::string("Bearer ") + kToken);
  ASSERT_TRUE(res);
  for (const char* family :
       {"halyard_console_nodes gauge", "halyard_console_mail_total counter",
        "halyard_console_callbacks_total counter", "halyard_console_dependency_steps_total counter",
        "halyard_console_http_requests_total counter",
        "halyard_console_login_failures_total counter"}) {
    // Each family must have its TYPE line even before any event.
    EXPECT_NE(res->body.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;
  }
  const Samples s = samples();
  for (const char* series :
       {"halyard_console_nodes{state=\"online\"}", "halyard_console_nodes{state=\"offline\"}",
        "halyard_console_mail_total{result=\"queued\"}",
        "halyard_console_mail_total{result=\"sent\"}",
        "halyard_console_mail_total{result=\"failed\"}",
        "halyard_console_mail_total{result=\"dropped\"}",
        "halyard_console_callbacks_total{result=\"posted\"}",
        "halyard_console_callbacks_total{result=\"failed\"}",
        "halyard_console_callbacks_total{result=\"refused\"}",
        "halyard_console_dependency_steps_total{result=\"relayed\"}",
        "halyard_console_dependency_steps_total{result=\"failed\"}",
        "halyard_console_login_failures_total{reason=\"credentials\"}",
        "halyard_console_login_failures_total{reason=\"throttled\"}"}) {
    // Every fixed series is present exactly once, at zero when nothing has happened.
    EXPECT_EQ(s.count(series), 1u) << series;
  }
  const int promtool = metrics::testing::PromtoolCheck(res->body);
  EXPECT_TRUE(promtool == 0 || promtool == -1) << "promtool check metrics: " << promtool;
}

TEST_F(MetricsTest, NodesByState) {
  struct Row {
    const char* addr;
    int64_t state;
    int age_seconds;
  } rows[] = {
      {"10.0.0.1:1", 1, 10},   // online
      {"10.0.0.2:1", 1, 599},  // online: just within 600 s
      {"10.0.0.3:1", 1, 601},  // offline: silent too long
      {"10.0.0.4:1", 0, 10},   // offline: marked unreachable
  };
  // Ages of 599 and 601 s leave a second on each side of the 600 s limit for the time between
  // insert and scrape.
  for (const Row& r : rows) {
    model::Client row;
    row.Name = r.addr;
    row.Addr = r.addr;
    row.State = r.state;
    row.UpdatedAt = model::Now() - std::chrono::seconds(r.age_seconds);
    ASSERT_TRUE(model::Insert(&row).ok());
  }
  const Samples s = samples();
  EXPECT_EQ(s.at("halyard_console_nodes{state=\"online\"}"), 2);
  EXPECT_EQ(s.at("halyard_console_nodes{state=\"offline\"}"), 2);
}

// Routes are counted by their name in the route table, never by the URL asked for, whatever
// answered: a page, the chain, the static files or the listener itself. The request statistics
// of /debug/stat record none of them.
TEST_F(MetricsTest, RequestsByRouteAndStatus) {
  // The request statistics are started so the test can show that these requests leave their total
  // unchanged.
  base::InitStat();
  const uint64_t stat_before = base::Stat->Collect().TotalRequestCount;
  // This scrape is counted as /metrics 200; the one taking after is not yet counted in its own
  // output, as want requires.
  const Samples before = samples();
  httplib::Client client = console_->Client();
  // Two query strings of one route add to one series, count 2; the SECRET paths show that URL text
  // never becomes a label.
  EXPECT_EQ(client.Get("/crontab/task/list?addr=10.0.0.1:1")->status, 302);  // to the login
  EXPECT_EQ(client.Get("/crontab/task/list?addr=SECRET")->status, 302);
  EXPECT_EQ(client.Get("/static/app.css")->status, 200);
  EXPECT_EQ(client.Get("/static/SECRET.css")->status, 404);
  EXPECT_EQ(client.Get("/no/such/SECRET?q=1")->status, 404);
  EXPECT_EQ(client.Get("/debug/pprof/SECRET")->status, 302);
  // A POST to /metrics is counted under the /metrics route with its 404.
  EXPECT_EQ(client.Post("/metrics", "", "text/plain")->status, 404);  // a method it does not take
  EXPECT_EQ(client.Get("/login")->status, 200);
  // A request line the server cannot parse is answered 400 by the listener and counted as
  // unmatched.
  std::string answer = testing::RawExchange(console_->App().Port(), "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;

  const Samples after = samples();
  const std::string r = "halyard_console_http_requests_total";
  Samples want = {
      {r + "{route=\"/crontab/task/list\",status=\"302\"}", 2},
      {r + "{route=\"static\",status=\"200\"}", 1},
      {r + "{route=\"static\",status=\"404\"}", 1},
      {r + "{route=\"unmatched\",status=\"404\"}", 1},
      {r + "{route=\"/debug/pprof/:key\",status=\"302\"}", 1},
      {r + "{route=\"/metrics\",status=\"404\"}", 1},
      {r + "{route=\"/login\",status=\"200\"}", 1},
      {r + "{route=\"unmatched\",status=\"400\"}", 1},
      // the scrape that took `before`
      {r + "{route=\"/metrics\",status=\"200\"}", 1},
  };
  EXPECT_EQ(delta(before, after), want);
  // No label value may carry text from the URLs asked for.
  for (const auto& [key, value] : after) {
    EXPECT_EQ(key.find("SECRET"), std::string::npos) << key;
  }
  EXPECT_EQ(base::Stat->Collect().TotalRequestCount, stat_before);
}

TEST_F(MetricsTest, LogicCallsMoveTheCounters) {
  testing::NodeDouble node;
  httplib::Server hook;
  hook.Post("/hook", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // bind_to_any_port returns the port it got; listen_after_bind serves it on a thread until stop.
  const int hook_port = hook.bind_to_any_port("127.0.0.1");
  std::thread hook_serving([&] { hook.listen_after_bind(); });

  conf::Mailer mail;
  mail.Enabled = true;
  mail.QueueLength = 10;
  mail.Host = "127.0.0.1:1";  // refuses: every delivery fails
  mail.From = mail.FromEmail = "noreply@example.com";
  publish(kToken, mail);
  StartMailDelivery(mail);
  // Both addresses are registered online: the double and the refusing one.
  for (const std::string& addr : {node.Addr(), std::string("127.0.0.1:1")}) {
    proto::MailArgs registered;
    ASSERT_TRUE(call("Logic.Register", model::Client{.State = 1, .Addr = addr}, &registered).ok());
  }

  const Samples before = samples();
  bool reply = false;
  model::DependsTasks steps(2);
  steps[0].Dest = node.Addr();
  steps[1].Dest = "127.0.0.1:1";
  // Depends relays the two steps, one good and one failing, so it fails; DependDone then does the
  // same one step at a time, giving two relayed and two failed.
  EXPECT_FALSE(call("Logic.Depends", steps, &reply).ok());
  EXPECT_TRUE(call("Logic.DependDone", steps[0], &reply).ok());
  EXPECT_FALSE(call("Logic.DependDone", steps[1], &reply).ok());
  // One callback to the refusing port fails, and one to the hook is posted.
  EXPECT_FALSE(
      call("Logic.ApiPost", proto::ApiPost{.Url = "http://127.0.0.1:1/hook", .Data = "{}"}, &reply)
          .ok());
  EXPECT_TRUE(call("Logic.ApiPost",
                   proto::ApiPost{.Url = "http://127.0.0.1:" + std::to_string(hook_port) + "/hook",
                                  .Data = "{}"},
                   &reply)
                  .ok());
  proto::SendMail message{.MailTo = {"ops@example.com"}, .Subject = "s", .Content = "c"};
  EXPECT_TRUE(call("Logic.SendMail", message, &reply).ok());

  // The delivery runs on the mail queue's worker: its failure shows up shortly.
  const std::string failed_mail = "halyard_console_mail_total{result=\"failed\"}";
  Samples after = samples();
  // Polls every 10 ms for up to 10 s until the failed-mail count moves; operator[] reads a missing
  // series as 0.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       after[failed_mail] == before.at(failed_mail) && std::chrono::steady_clock::now() < until;
       after = samples()) {
    std::this_thread::sleep_for(10ms);
  }
  Samples changed = delta(before, after);
  // Request counts are dropped, since the scrapes themselves move them.
  for (auto it = changed.begin(); it != changed.end();) {
    it = it->first.starts_with("halyard_console_http_requests_total") ? changed.erase(it)
                                                                      : std::next(it);
  }
  const Samples want = {
      {"halyard_console_dependency_steps_total{result=\"relayed\"}", 2},
      {"halyard_console_dependency_steps_total{result=\"failed\"}", 2},
      {"halyard_console_callbacks_total{result=\"posted\"}", 1},
      {"halyard_console_callbacks_total{result=\"failed\"}", 1},
      {"halyard_console_mail_total{result=\"queued\"}", 1},
      {"halyard_console_mail_total{result=\"failed\"}", 1},
      // the failed relays mark 127.0.0.1:1 unreachable
      {"halyard_console_nodes{state=\"online\"}", -1},
      {"halyard_console_nodes{state=\"offline\"}", 1},
  };
  EXPECT_EQ(changed, want);
  hook.stop();
  hook_serving.join();
}

// Nine callbacks at once to a server that never answers: eight are posted and abandoned at the
// time-out, the ninth finds no slot and is refused after the slot wait, long before the others.
TEST_F(MetricsTest, CallbacksEndAtTheirTimeOutAndOneBeyondTheSlotsIsRefused) {
  // Connections complete in the kernel's backlog; nobody reads or answers them.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port is left at 0, so bind takes a free port, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // The nine connections fit in the backlog of 32, so each completes without an accept.
  ASSERT_EQ(::listen(silent, 32), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/hook";
  // Eight slots, a 300 ms wait for one, and a 2 s time-out: the eight posts hang until 2 s, and
  // the ninth gives up after about 300 ms.
  SetCallbackLimitsForTesting({.max_running = 8, .slot_wait = 300ms, .timeout = 2s});

  const Samples before = samples();
  struct Outcome {
    Status status;
    std::chrono::steady_clock::duration took;
  };
  // Sized before the threads start, so each thread's reference to its own element stays valid.
  std::vector<Outcome> outcomes(9);
  std::vector<std::thread> callers;
  log::Capture capture;
  for (Outcome& outcome : outcomes) {
    callers.emplace_back([&] {
      const auto start = std::chrono::steady_clock::now();
      bool reply = false;
      outcome.status = call("Logic.ApiPost", proto::ApiPost{.Url = url, .Data = "{}"}, &reply);
      outcome.took = std::chrono::steady_clock::now() - start;
    });
  }
  for (std::thread& caller : callers) caller.join();
  // The limits are set back with an empty value as soon as the calls end.
  SetCallbackLimitsForTesting({});
  ::close(silent);

  int refused = 0;
  // The refused call must return well before 1500 ms; the others time out between 2 s and 5 s, the
  // margin allowing for scheduling.
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.status.message());
    if (o.status.message().starts_with("callback refused: ")) {
      ++refused;
      EXPECT_EQ(o.status.message(),
                "callback refused: 8 callbacks are running, none ended within 300 ms");
      EXPECT_LT(o.took, 1500ms) << "long before the posts time out";
    } else {
      EXPECT_THAT(o.status.message(), ::testing::HasSubstr("Operation timed out after"));
      EXPECT_GE(o.took, 2s);
      EXPECT_LT(o.took, 5s);
    }
  }
  EXPECT_EQ(refused, 1);
  // The refusal is also logged, with its URL.
  EXPECT_TRUE(capture.Contains("post url " + url + " refused: callback refused: "));

  Samples changed = delta(before, samples());
  // Request counts are dropped as above; what is left is eight failed posts and one refusal, with
  // none posted.
  std::erase_if(changed, [](const auto& sample) {
    return sample.first.starts_with("halyard_console_http_requests_total");
  });
  const Samples want = {
      {"halyard_console_callbacks_total{result=\"failed\"}", 8},
      {"halyard_console_callbacks_total{result=\"refused\"}", 1},
  };
  EXPECT_EQ(changed, want);
}

}  // namespace
}  // namespace halyard::server::handle
