// The console with real nodes: the registry, the dependency relay between two nodes, and the
// notifications that nodes hand to the console (mail to an SMTP peer, HTTP callbacks).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "console_fixture.h"
#include "libs/hostname.h"
#include "libs/mailer/test_peer.h"
#include "libs/rpc/rpc.h"
#include "proto/call.h"
#include "proto/messages.h"

namespace halyard::e2e {
namespace {

using ::halyard::mailer::mailtest::DecodeQuotedPrintable;
using ::halyard::mailer::mailtest::DecodeQWords;
using ::halyard::mailer::mailtest::PeerScript;
using ::halyard::mailer::mailtest::ScriptedPeer;
using ::halyard::mailer::mailtest::Then;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string localStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &tm);
  return buffer;
}

// The subject and the body of a mail as the SMTP peer received it, both decoded.
struct Mail {
  std::string subject;
  std::string body;
};

Mail decodeMail(const std::string& data) {
  Mail mail;
  size_t end_of_headers = data.find("\r\n\r\n");
  std::string headers = data.substr(0, end_of_headers);
  size_t at = ("\r\n" + headers).find("\r\nSubject: ");
  if (at != std::string::npos) {
    size_t start = at + std::string("Subject: ").size();
    size_t stop = start;
    // A folded header goes on in lines that start with a blank or a tab.
    while (true) {
      stop = headers.find("\r\n", stop);
      if (stop == std::string::npos || stop + 2 >= headers.size() ||
          (headers[stop + 2] != ' ' && headers[stop + 2] != '\t')) {
        break;
      }
      stop += 2;
    }
    mail.subject = DecodeQWords(headers.substr(start, stop - start));
  }
  if (end_of_headers != std::string::npos) {
    mail.body = DecodeQuotedPrintable(data.substr(end_of_headers + 4));
  }
  return mail;
}

PeerScript plainSmtp() {
  PeerScript script;
  script.steps = {{"250-mx.test\r\n250 8BITMIME"},
                  {"250 sender ok"},
                  {"250 recipient ok"},
                  {"354 go ahead", Then::kReadData},
                  {"221 bye"}};
  return script;
}

// An HTTP listener on 127.0.0.1 that records the POSTs to /hook.
class CallbackListener {
 public:
  CallbackListener() : port_(FreePort()) {
    server_.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(req.body);
        types_.push_back(req.get_header_value("Content-Type"));
      }
      cv_.notify_all();
      res.set_content("ignored", "text/plain");
    });
    server_.bind_to_port("127.0.0.1", port_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CallbackListener() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  // The first POST's body and Content-Type; empty when none came within 10 s.
  std::pair<std::string, std::string> First() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return !bodies_.empty(); });
    if (bodies_.empty()) return {};
    return {bodies_.front(), types_.front()};
  }

 private:
  int port_;
  httplib::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  std::vector<std::string> types_;
  std::thread thread_;
};

class ConsoleNodes : public ConsoleTest {};

TEST_F(ConsoleNodes, RegistryHoldsEveryNodeAndANodeRemovedComesBackUnderANewName) {
  const std::string before = localStamp();
  StartAll(2);
  const std::string after = localStamp();

  std::vector<ClientRow> rows = console().Clients();
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].addr);
    EXPECT_EQ(rows[i].addr, node(i).Addr());
    EXPECT_EQ(rows[i].state, 1);
    EXPECT_EQ(rows[i].mail, "ops@example.com");
    EXPECT_EQ(rows[i].hostname, MachineHostname().valueOr("?"));
    // Named by the console's local time of the first registration.
    EXPECT_THAT(rows[i].name, MatchesRegex("[0-9]{14}"));
    EXPECT_GE(rows[i].name, before);
    EXPECT_LE(rows[i].name, after);
  }
  Page home = console().Get("/");
  EXPECT_EQ(home.status, 200);
  for (const ClientRow& row : rows) {
    EXPECT_THAT(home.body, HasSubstr(row.addr));
    EXPECT_THAT(home.body, HasSubstr(row.name));
    EXPECT_THAT(home.body, HasSubstr(row.hostname));
  }

  // Removal deletes the row only; the running node is back at its next registration. The
  // shipped heartbeat period (60 s) is fixed, so a restart stands in for the next heartbeat.
  Page removed = console().Act("/deleteClient?addr=" + FormEscape(node(0).Addr()));
  EXPECT_EQ(removed.status, 302);
  EXPECT_EQ(removed.location, "/");
  EXPECT_FALSE(console().Client(node(0).Addr()).has_value());
  EXPECT_TRUE(console().Client(node(1).Addr()).has_value());

  // Names have a resolution of one second.
  ASSERT_TRUE(WaitFor([&] { return localStamp() != rows[0].name; }, 2s));
  node(0).Stop();
  ASSERT_TRUE(node(0).Start()) << node(0).Log();
  std::optional<ClientRow> again = console().Client(node(0).Addr());
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->id, rows[0].id);
  EXPECT_NE(again->name, rows[0].name);
  EXPECT_THAT(again->name, MatchesRegex("[0-9]{14}"));
  EXPECT_EQ(again->state, 1);
}

// A console whose secret no longer matches its node's says so: on the page that tried to reach
// the node, in its own log and in the node's, and the node is marked unreachable.
TEST_F(ConsoleNodes, ANodeWithAnotherSecretIsNamedAsSuch) {
  StartAll(1);
  std::string ini = console().Ini();
  const std::string secret_line = std::string("rpc_secret = ") + kRpcSecret;
  ini.replace(ini.find(secret_line), secret_line.size(), "rpc_secret = another-secret");
  std::ofstream(console().IniPath()) << ini;
  ASSERT_TRUE(console().Restart()) << console().Log();
  ASSERT_TRUE(console().Login()) << console().Log();

  Page page = console().Get("/crontab/task/list?addr=" + FormEscape(node(0).Addr()));
  EXPECT_THAT(page.body, HasSubstr("The node refused the console: check the RPC secret"));
  EXPECT_THAT(console().Log(),
              HasSubstr("rpc: the handshake with " + node(0).Addr() + " failed on the secret"));
  EXPECT_TRUE(WaitFor([&] {
    return node(0).Log().find(
               "handshake: the keys differ: the two sides have different RPC "
               "secrets") != std::string::npos;
  })) << node(0).Log();
  EXPECT_EQ(console().Client(node(0).Addr())->state, 0);
}

TEST_F(ConsoleNodes, RunNowRelaysADependencyStepToTheOtherNodeAndShowsItsOutputFirst) {
  StartAll(2);
  const std::string a = node(0).Addr();
  Form form = TaskForm(a, "relay", "/bin/echo", "from-A");
  form.insert(form.end(), {{"depends[dest]", node(1).Addr()},
                           {"depends[command]", "/bin/echo"},
                           {"depends[args]", "from-B"},
                           {"depends[timeout]", "20"}});
  Page saved = console().Post("/crontab/task/edit", form);
  ASSERT_EQ(saved.status, 302) << saved.body;
  nlohmann::json task = FindTask(console(), a, "relay");
  ASSERT_FALSE(task.is_null());
  ASSERT_EQ(task["Depends"].size(), 1u);
  EXPECT_EQ(task["Depends"][0]["Dest"], node(1).Addr());
  EXPECT_EQ(task["Depends"][0]["From"], a);

  // Run-now waits for the dependency steps like a scheduled run does.
  const RunNow run = RunNowAndWait(console(), a, task["ID"].get<int64_t>());
  ASSERT_EQ(run.started.status, 302) << run.started.body;
  ASSERT_EQ(run.status.value("state", ""), "ended") << run.status << console().Log();
  size_t step = run.output.find("from-B\n");
  size_t own = run.output.find("from-A\n");
  ASSERT_NE(step, std::string::npos) << run.output << node(0).Log() << node(1).Log();
  ASSERT_NE(own, std::string::npos) << run.output;
  EXPECT_LT(step, own);
  // The step ran on B: its output is in B's dependency log, not A's.
  EXPECT_TRUE(fs::exists(node(1).Dir() / "logs" / "depend_task"));
  EXPECT_FALSE(fs::exists(node(0).Dir() / "logs" / "depend_task"));
  EXPECT_THAT(console().Log(), HasSubstr("Callee Logic.DependDone task"));
}

TEST_F(ConsoleNodes, FailedRunSendsMailAndCallbackAndTheTestMailArrives) {
  ScriptedPeer smtp(plainSmtp());
  CallbackListener hook;
  StartAll(1, "[mailer]\nenabled = true\nhost = " + smtp.host() +
                  "\nfrom = halyard@example.com\nuser =\n");
  const std::string a = node(0).Addr();
  Form form = TaskForm(a, "失败的任务", "/bin/false", "");
  form.insert(form.end(), {{"mailTo", "ops@example.com"},
                           {"unexpectedExitMail", "1"},
                           {"apiTo", hook.Url()},
                           {"unexpectedExitApi", "1"}});
  // The form's first "mailTo" and "apiTo" are the empty ones of TaskForm.
  std::erase_if(form, [](const auto& field) {
    return (field.first == "mailTo" || field.first == "apiTo") && field.second.empty();
  });
  ASSERT_EQ(console().Post("/crontab/task/edit", form).status, 302);
  nlohmann::json task = FindTask(console(), a, "失败的任务");
  ASSERT_FALSE(task.is_null());
  const RunNow run = RunNowAndWait(console(), a, task["ID"].get<int64_t>());
  ASSERT_EQ(run.status.value("state", ""), "ended") << run.status << console().Log();
  EXPECT_EQ(run.status["run"]["status"], "error");

  ASSERT_TRUE(smtp.WaitForConnections(1, 10s)) << console().Log();
  ASSERT_TRUE(WaitFor([&] { return !smtp.received().data.empty(); })) << console().Log();
  Mail failure = decodeMail(smtp.received().data);
  EXPECT_EQ(failure.subject, a + "提醒脚本异常退出 / Task failed");
  EXPECT_THAT(failure.body, HasSubstr("任务名：失败的任务"));
  EXPECT_THAT(failure.body, HasSubstr("/bin/false"));
  EXPECT_THAT(smtp.received().lines, ::testing::Contains("RCPT TO:<ops@example.com>"));

  auto [body, type] = hook.First();
  EXPECT_EQ(type, "application/json");
  nlohmann::json callback = nlohmann::json::parse(body, nullptr, false);
  ASSERT_FALSE(callback.is_discarded()) << body;
  EXPECT_EQ(callback["TaskName"], "失败的任务");
  EXPECT_EQ(callback["TaskCommand"], "/bin/false");
  EXPECT_EQ(callback["Type"], "error");

  // The configuration page's test mail goes through the same queue.
  Page page = console().Post("/viewConfig", {{"mailTo", "tester@example.com"}});
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.location, "/viewConfig");
  ASSERT_TRUE(smtp.WaitForConnections(2, 10s)) << console().Log();
  ASSERT_TRUE(WaitFor([&] {
    return smtp.received().data.find("tester@example.com") != std::string::npos;
  })) << console().Log();
  Mail test_mail = decodeMail(smtp.received().data);
  EXPECT_EQ(test_mail.subject, "测试邮件 / Test mail");
  EXPECT_THAT(test_mail.body, HasSubstr("测试邮件请勿回复！"));
}

// An SMTP server that accepts and never greets holds the console's one mail worker, and the
// queue (one place here) fills. Every further caller, a node's mail request or the test-mail
// form, gets its answer within the 1 s room wait: the mail is dropped, logged and counted.
TEST_F(ConsoleNodes, AStalledMailServerNeverHoldsTheCallersOnceTheQueueIsFull) {
  ScriptedPeer smtp(PeerScript{.greeting = ""});
  StartAll(0, "[mailer]\nenabled = true\nhost = " + smtp.host() +
                  "\nfrom = halyard@example.com\nuser =\nsend_buffer_len = 1\n"
                  "[app]\nmetrics_token = e2e-metrics-token\n");
  rpc::Pool pool({.secret = kRpcSecret, .identity = std::string(rpc::kToConsole)});
  auto sendMail = [&](const std::string& to) {
    bool reply = false;
    const proto::SendMail mail{.MailTo = {to}, .Subject = "s", .Content = "c"};
    return proto::Call(pool, console().RpcAddr(), "Logic.SendMail", mail, &reply);
  };

  ASSERT_EQ(sendMail("first@example.com"), Status::OK());
  ASSERT_TRUE(smtp.WaitForConnections(1, 10s)) << console().Log();  // the worker is stuck
  ASSERT_EQ(sendMail("queued@example.com"), Status::OK());

  const std::string dropped = "mail queue full for 1000 ms: mail dropped";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sendMail("node@example.com").message(), dropped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  start = std::chrono::steady_clock::now();
  Page page = console().Post("/viewConfig", {{"mailTo", "tester@example.com"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_THAT(page.body, HasSubstr(dropped));

  const std::string log = console().Log();
  EXPECT_THAT(log, HasSubstr("Fail to queue emails [node@example.com]:  - " + dropped));
  EXPECT_THAT(log, HasSubstr("Fail to queue emails [tester@example.com]:  - " + dropped));
  Page metrics = console().Get("/metrics", {{"Authorization", "Bearer e2e-metrics-token"}});
  EXPECT_THAT(metrics.body, HasSubstr("halyard_console_mail_total{result=\"dropped\"} 2\n"));
  EXPECT_EQ(smtp.received().connections, 1);
}

}  // namespace
}  // namespace halyard::e2e
