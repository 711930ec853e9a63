// The console's task pages driving a real node: scheduled tasks from the form to the node's
// rows, run-now and the log viewer, resident tasks down to their processes, and the probes for
// control characters in "addr" and for markup in names and log lines.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "console_fixture.h"

namespace halyard::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Percent-escapes an address for a query string, so the colon before the port travels as %3A
// rather than as a raw separator.
std::string q(const std::string& addr) { return FormEscape(addr); }

// Callers check is_null on the task first; this only reads the node's numeric "ID" field.
int64_t idOf(const nlohmann::json& task) { return task["ID"].get<int64_t>(); }

// Processes whose command line holds the argument `arg`.
int processesWithArgument(const std::string& arg) {
  // Counts whole arguments, not substrings: a process whose arguments hold `arg` twice is counted
  // twice. With no readable /proc the answer is 0.
  int found = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* entry = ::readdir(proc)) {
    // Only directories named by a PID start with a digit; "self", "sys" and the like are skipped.
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    std::string cmdline = ReadFile(fs::path("/proc") / entry->d_name / "cmdline");
    // cmdline is NUL-separated with a trailing NUL, e.g. "/bin/sleep\0" "4242.77\0": the first
    // pass compares "/bin/sleep", the next "4242.77", then start passes the end and the loop
    // stops.
    size_t start = 0;
    while (start < cmdline.size()) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      if (cmdline.compare(start, end - start, arg) == 0) found++;
      start = end + 1;
    }
  }
  ::closedir(proc);
  return found;
}

// A TCP listener that only counts the connections it accepts and closes them at once: an
// address no page may ever dial.
class Decoy {
 public:
  // The address is zeroed, so sin_port is 0 and the kernel picks a free port, which getsockname
  // reads back into port_.
  Decoy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // Every accepted connection counts, except the one the destructor makes to wake this loop once
    // stopping_ is set.
    thread_ = std::thread([this] {
      while (true) {
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        if (stopping_) {
          ::close(conn);
          return;
        }
        accepted_++;
        ::close(conn);
      }
    });
  }
  // stopping_ is set before the wake-up dial so that connection is not counted. The thread is
  // joined before fd_ is closed, so accept never runs on a closed descriptor.
  ~Decoy() {
    stopping_ = true;
    PortAccepts(port_);  // wakes the accept
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  // Atomic because the accept thread increments it while the test thread reads it.
  int Accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class ConsolePages : public ConsoleTest {
 protected:
  // Every test here gets the console and exactly one node, node(0).
  void SetUp() override { StartAll(1); }

  // Saves a new task through the form and returns it as the node lists it.
  nlohmann::json createTask(const Form& form) {
    // EXPECT rather than ASSERT: a failed save still reaches the lookup, which then returns null,
    // and each caller asserts on that.
    Page saved = console().Post("/crontab/task/edit", form);
    EXPECT_EQ(saved.status, 302) << saved.body;
    EXPECT_EQ(saved.location, "/crontab/task/list?addr=" + addr());
    // The name is taken from the form's second field, so every form passed here must carry the
    // task name at index 1.
    return FindTask(console(), addr(), form[1].second);
  }
  const std::string& addr() { return node(0).Addr(); }
  std::string taskQuery(int64_t id) {
    // Gives "addr=<escaped address>&taskId=<id>", the common query of the per-task pages.
    return "addr=" + q(addr()) + "&taskId=" + std::to_string(id);
  }
};

TEST_F(ConsolePages, TaskFormReachesTheNodeAndRunNowAndTheLogViewerShowTheOutput) {
  Form form = TaskForm(addr(), "pipe", "/bin/echo", "hello world");
  // A second "command"/"args" pair after TaskForm's own becomes a pipe stage: the node stores it
  // in PipeCommands and the output goes through tr.
  form.insert(form.end(), {{"command", "tr"}, {"args", "a-z A-Z"}});
  // Overwrites TaskForm's defaults in place instead of appending duplicates.
  for (auto& [name, value] : form) {
    if (name == "optimeout") value = "kill";
    if (name == "timeout") value = "30";
    if (name == "maxConcurrent") value = "2";
  }
  nlohmann::json task = createTask(form);
  ASSERT_FALSE(task.is_null());
  EXPECT_EQ(task["Command"], "/bin/echo");
  EXPECT_EQ(task["Args"], "hello world");
  EXPECT_EQ(task["PipeCommands"], nlohmann::json::parse(R"([["tr","a-z A-Z"]])"));
  // The expected schedule is 00:00 on 29 February, so in practice the outputs checked below come
  // from the two run-now runs.
  EXPECT_EQ(task["C"], nlohmann::json::parse(
                           R"({"Weekday":"*","Month":"2","Day":"29","Hour":"0","Minute":"0"})"));
  EXPECT_EQ(task["OpTimeout"], "kill");
  EXPECT_EQ(task["Timeout"], 30);
  EXPECT_EQ(task["MaxConcurrent"], 2);
  EXPECT_EQ(task["State"], 1);
  // The node fills an empty recipient with its own.
  EXPECT_EQ(task["MailTo"], "ops@example.com");

  // The edit form shows the saved task.
  Page edit = console().Get("/crontab/task/edit?" + taskQuery(idOf(task)));
  EXPECT_EQ(edit.status, 200);
  EXPECT_THAT(edit.body, HasSubstr("value=\"hello world\""));
  EXPECT_THAT(edit.body, HasSubstr("value=\"a-z A-Z\""));

  // Two runs, so the log page below must list the line twice and report a total of 2.
  for (int run = 0; run < 2; run++) {
    const RunNow output = RunNowAndWait(console(), addr(), idOf(task));
    EXPECT_EQ(output.started.status, 302) << output.started.body;
    EXPECT_EQ(output.status["run"]["status"], "success") << output.status;
    EXPECT_EQ(output.output, "HELLO WORLD\n") << node(0).Log();
  }
  Page log = console().Get("/crontab/task/log?" + taskQuery(idOf(task)) + "&page=1");
  EXPECT_EQ(log.status, 200);
  EXPECT_THAT(log.body, HasSubstr("<li>HELLO WORLD</li><li>HELLO WORLD</li>"));
  EXPECT_THAT(log.body, HasSubstr("of <span class=\"js-num\">2</span>"));
  // A pattern that matches no line must leave a count of 0.
  Page matching = console().Get("/crontab/task/log?" + taskQuery(idOf(task)) + "&pattern=nothing");
  EXPECT_THAT(matching.body, HasSubstr("of <span class=\"js-num\">0</span>"));

  // After the runs no process of the task remains and the last status is success.
  nlohmann::json after = FindTask(console(), addr(), "pipe");
  EXPECT_EQ(after["LastExitStatus"], "success");
  EXPECT_EQ(after["NumberProcess"], 0);
}

TEST_F(ConsolePages, ActionsChangeTheNodesRowsAndUnknownTasksAreReported) {
  nlohmann::json first = createTask(TaskForm(addr(), "first", "/bin/true", ""));
  nlohmann::json second = createTask(TaskForm(addr(), "second", "/bin/true", ""));
  ASSERT_FALSE(first.is_null());
  ASSERT_FALSE(second.is_null());
  const std::string one = std::to_string(idOf(first));
  const std::string two = std::to_string(idOf(second));
  const std::string a = "addr=" + q(addr());
  // A task the node no longer lists maps to the string "gone", which compares unequal to any state
  // number.
  auto state = [&](const std::string& name) -> nlohmann::json {
    nlohmann::json task = FindTask(console(), addr(), name);
    return task.is_null() ? nlohmann::json("gone") : task["State"];
  };

  struct Step {
    std::string target;
    nlohmann::json first_state;  // "gone": no such row any more
    nlohmann::json second_state;
  } steps[] = {
      {"/crontab/task/stopAll?" + a + "&taskIds=" + one + "," + two, 0, 0},
      {"/crontab/task/start?" + a + "&taskId=" + one, 1, 0},
      {"/crontab/task/stop?" + a + "&taskId=" + one, 0, 0},  // no action: stop
      {"/crontab/task/start?" + a + "&taskId=" + two, 0, 1},
      {"/crontab/task/stop?" + a + "&taskId=" + two + "&action=kill", 0, 1},  // schedule stays
      {"/crontab/task/stop?" + a + "&taskId=" + two + "&action=delete", 0, "gone"},
  };
  // Each step depends on the states left by the one before, so the table runs in order: stop both,
  // start and stop first, start second, kill it (state stays 1), delete it.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.target);
    Page page = console().Act(step.target);
    EXPECT_EQ(page.status, 302) << page.body;
    EXPECT_EQ(page.location, "/crontab/task/list?addr=" + addr());
    // The node applies a stop or a start after its answer: its rows follow a moment later.
    for (int i = 0; i < 200; i++) {
      if (state("first") == step.first_state && state("second") == step.second_state) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(state("first"), step.first_state);
    EXPECT_EQ(state("second"), step.second_state);
  }

  // IDs the node does not know: the node says no and the page says what failed.
  struct Unknown {
    std::string target;
    std::string message;
  } unknown[] = {
      {"/crontab/task/stop?" + a + "&taskId=999", "failed CrontabTask.Stop 999"},
      {"/crontab/task/stop?" + a + "&taskId=999&action=delete", "failed CrontabTask.Delete 999"},
      {"/crontab/task/stop?" + a + "&taskId=999&action=kill", "failed CrontabTask.Kill 999"},
      {"/crontab/task/start?" + a + "&taskId=999", "failed start task999"},
      {"/crontab/task/stopAll?" + a + "&taskIds=998,999", "failed CrontabTask.StopAll [998 999]"},
      {"/crontab/task/quickStart?" + a + "&taskId=999", "exist on this node"},
  };
  // An unknown ID gives a 200 page naming the failed call instead of a redirect.
  for (const Unknown& c : unknown) {
    SCOPED_TRACE(c.target);
    Page page = console().Act(c.target);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr(c.message));
    // A refusal is an answer: the node stays reachable.
    EXPECT_EQ(console().Client(addr())->state, 1);
  }
  // None of the unknown-ID calls touched the first task's state left by the steps.
  EXPECT_EQ(state("first"), 0);

  // Kill ends a run in progress: the run-now status that follows it says so.
  const std::string marker = "4343." + std::to_string(::getpid());
  nlohmann::json slow = createTask(TaskForm(addr(), "slow", "/bin/sleep", marker));
  ASSERT_FALSE(slow.is_null());
  const std::string slow_id = std::to_string(idOf(slow));
  // RunNowAndWait blocks until the run ends, so it runs on its own thread while this thread kills
  // the run.
  std::future<RunNow> run =
      std::async(std::launch::async, [&] { return RunNowAndWait(console(), addr(), idOf(slow)); });
  // Exactly one sleep must be running before the kill, or the kill could race the start.
  ASSERT_TRUE(WaitFor([&] { return processesWithArgument(marker) == 1; })) << node(0).Log();
  EXPECT_EQ(FindTask(console(), addr(), "slow")["NumberProcess"], 1);
  Page kill = console().Act("/crontab/task/stop?" + a + "&taskId=" + slow_id + "&action=kill");
  EXPECT_EQ(kill.status, 302);
  // The kill must end the run well within 10 s; otherwise the future is not ready and the test
  // stops here.
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  const RunNow killed_run = run.get();
  EXPECT_EQ(killed_run.status.value("state", ""), "ended") << killed_run.status;
  EXPECT_EQ(killed_run.status["run"]["status"], "error") << killed_run.status;
  EXPECT_EQ(processesWithArgument(marker), 0);
  nlohmann::json killed = FindTask(console(), addr(), "slow");
  EXPECT_EQ(killed["NumberProcess"], 0);
  EXPECT_EQ(killed["LastExitStatus"], "error");
  // Kill ends the process but keeps the schedule on.
  EXPECT_EQ(killed["State"], 1);  // the schedule stays

  // An error returned by the node (no such row) is named, and the node stays online: it
  // answered.
  Page edit = console().Get("/crontab/task/edit?" + a + "&taskId=999");
  // The page shows the node's error text with the apostrophe written as an entity.
  EXPECT_THAT(edit.body, HasSubstr("Task 999 doesn&apos;t exist on this node"));
  EXPECT_EQ(console().Client(addr())->state, 1);
}

TEST_F(ConsolePages, ControlCharactersInAddrAreRefusedAndNoNodeIsCalled) {
  // The decoy's port is the one put in every bad address, so any dial of that address shows up as
  // an accepted connection.
  Decoy decoy;
  const std::string port = std::to_string(decoy.Port());
  struct Case {
    std::string method;
    std::string target;  // "{addr}" stands for the escaped address
    std::string body;
    std::string expected;
  } cases[] = {
      {"GET", "/crontab/task/list?addr={addr}", "", "Invalid parameters"},
      {"GET", "/crontab/task/edit?addr={addr}&taskId=1", "", "params error"},
      {"POST", "/crontab/task/edit",
       "addr={addr}&taskName=t&command=%2Fbin%2Ftrue&args=", "params error"},
      {"GET", "/crontab/task/stop?addr={addr}&taskId=1", "", "Invalid parameters"},
      {"GET", "/crontab/task/stop?addr={addr}&taskId=1&action=delete", "", "Invalid parameters"},
      {"GET", "/crontab/task/stopAll?addr={addr}&taskIds=1,2", "", "Invalid parameters"},
      {"GET", "/crontab/task/start?addr={addr}&taskId=1", "", "Invalid parameters"},
      {"GET", "/crontab/task/quickStart?addr={addr}&taskId=1", "", "Invalid parameters"},
      {"GET", "/crontab/task/runNow?addr={addr}&taskId=1&ticket=1&after=0&offset=0", "",
       "Invalid parameters"},
      {"GET", "/crontab/task/runNowStatus?addr={addr}&taskId=1&ticket=1&after=0", "",
       R"({"code":-1,)"},
      {"GET", "/crontab/task/tail?addr={addr}&taskId=1&offset=0", "", R"({"code":-1,)"},
      {"GET", "/crontab/task/log?addr={addr}&taskId=1", "", "Invalid parameters"},
      {"GET", "/daemon/task/list?addr={addr}", "", "Invalid parameters"},
      {"POST", "/daemon/task/list", "addr={addr}", R"({"code":-1,)"},
      {"GET", "/daemon/task/edit?addr={addr}&taskId=1", "", "Invalid parameters"},
      {"POST", "/daemon/task/edit",
       "addr={addr}&name=n&command=%2Fbin%2Ftrue&args=&failedRestart=true", "Incorrect parameters"},
      {"GET", "/daemon/task/action?action=stop&addr={addr}&taskId=1", "", "Invalid parameters"},
      {"GET", "/daemon/task/log?addr={addr}&taskId=1", "", "Invalid parameters"},
      {"GET", "/runtime/info?addr={addr}", "", "Invalid parameters"},
  };
  // In the middle of the address, where trimming can't take them away and where a resolver
  // that stops at a NUL or a blank would still find 127.0.0.1.
  const char* controls[] = {"%0d%0a", "%0a", "%09", "%00", "%7f"};
  // Replaces every "{addr}" (6 characters); bad_addr never holds that token, so the loop ends.
  auto fill = [](std::string text, const std::string& bad_addr) {
    for (size_t at; (at = text.find("{addr}")) != std::string::npos;) {
      text.replace(at, 6, bad_addr);
    }
    return text;
  };
  for (const char* control : controls) {
    const std::string bad_addr = "127.0.0.1" + std::string(control) + "%3A" + port;
    // 5 controls times 19 cases gives 95 requests, each refused on the page itself: status 200,
    // the expected message, no redirect and no new connection to the decoy.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + fill(c.target, bad_addr) + " " + fill(c.body, bad_addr));
      const int dialled_before = decoy.Accepted();
      Page page = c.method == "GET"
                      ? console().Open(fill(c.target, bad_addr))
                      : console().PostBody(fill(c.target, bad_addr), fill(c.body, bad_addr));
      EXPECT_EQ(page.status, 200);
      EXPECT_THAT(page.body, HasSubstr(c.expected));
      EXPECT_EQ(page.location, "");
      EXPECT_EQ(decoy.Accepted(), dialled_before);
    }
    // Removing such a node touches no node and goes home.
    Page removed = console().Act("/deleteClient?addr=" + bad_addr);
    EXPECT_EQ(removed.status, 302);
    EXPECT_EQ(removed.location, "/");
  }
  // Not one of the requests above reached the decoy, and the real node stayed online.
  EXPECT_EQ(decoy.Accepted(), 0);
  EXPECT_EQ(console().Client(addr())->state, 1);
}

TEST_F(ConsolePages, MarkupInNamesAndLogLinesIsShownEscapedOnEveryPage) {
  const std::string name = "<script>alert(1)</script>";
  const std::string escaped_name = "&lt;script&gt;alert(1)&lt;/script&gt;";
  const std::string escaped_line = "&lt;b&gt;x&lt;/b&gt;";
  // The task's argument is markup, so echo writes markup into the run's log lines.
  nlohmann::json task = createTask(TaskForm(addr(), name, "/bin/echo", "<b>x</b>"));
  ASSERT_FALSE(task.is_null());

  // A resident task with the same name and output, so the daemon pages are probed too.
  ASSERT_EQ(console()
                .Post("/daemon/task/edit", {{"addr", addr()},
                                            {"name", name},
                                            {"command", "/bin/echo"},
                                            {"args", "<b>x</b>"},
                                            {"failedRestart", "false"}})
                .status,
            302);
  Page daemons = console().Post("/daemon/task/list", {{"addr", addr()}});
  // The JSON listing holds no raw '<' anywhere, though the name round-trips unchanged.
  EXPECT_THAT(daemons.body, Not(HasSubstr("<")));  // JSON writes \u003c
  nlohmann::json list = nlohmann::json::parse(daemons.body)["data"];
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0]["Name"], name);
  const std::string daemon_query = "addr=" + q(addr()) + "&taskId=" + std::to_string(idOf(list[0]));
  ASSERT_EQ(console().Act("/daemon/task/action?action=start&" + daemon_query).status, 302);

  // The tail carries the output as it is, for the page's script to show as text.
  const RunNow run = RunNowAndWait(console(), addr(), idOf(task));
  EXPECT_EQ(run.output, "<b>x</b>\n") << run.status;
  Page tail = console().GetJson("/crontab/task/tail?" + taskQuery(idOf(task)) + "&offset=0");
  EXPECT_THAT(tail.body, HasSubstr(R"(\u003cb\u003ex\u003c/b\u003e)"));
  EXPECT_THAT(tail.body, Not(HasSubstr("<b>")));

  struct Probe {
    std::string target;
    std::string escaped;
  } probes[] = {
      {"/crontab/task/list?addr=" + q(addr()), escaped_name},
      {"/crontab/task/edit?" + taskQuery(idOf(task)), escaped_name},
      // The run-now page shows the address it was given; its output comes only through the tail.
      {"/crontab/task/runNow?addr=" + q(name) + "&taskId=1&ticket=1&after=0&offset=0",
       escaped_name},
      {"/crontab/task/log?" + taskQuery(idOf(task)), escaped_line},
      {"/daemon/task/edit?" + daemon_query, escaped_name},
      {"/daemon/task/log?" + daemon_query, escaped_line},
  };
  // Each probe page must show the escaped text and neither raw form.
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.target);
    Page page;
    // The resident task's one run writes its log shortly after the start.
    WaitFor([&] {
      page = console().Open(probe.target);
      return page.body.find(probe.escaped) != std::string::npos;
    });
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr(probe.escaped));
    EXPECT_THAT(page.body, Not(HasSubstr("<script>alert")));
    EXPECT_THAT(page.body, Not(HasSubstr("<b>x</b>")));
  }
  Page json = console().GetJson("/crontab/task/list?addr=" + q(addr()));
  EXPECT_THAT(json.body, HasSubstr(R"(\u003cscript\u003e)"));
  EXPECT_THAT(json.body, Not(HasSubstr("<script>")));
}

TEST_F(ConsolePages, ResidentTaskRunsStopsAndIsDeletedThroughThePages) {
  // A per-test-process argument lets the /proc scan tell this resident task's sleep from any
  // other.
  const std::string marker = "4242." + std::to_string(::getpid());  // sleep's unique argument
  Form form = {{"addr", addr()},
               {"name", "sleeper"},
               {"command", "/bin/sleep"},
               {"args", marker},
               {"failedRestart", "on"}};
  // Only the boolean words are accepted for failedRestart.
  Page refused = console().Post("/daemon/task/edit", form);
  EXPECT_EQ(refused.status, 200);
  EXPECT_THAT(refused.body, HasSubstr("Incorrect parameters"));
  // form.back() is the failedRestart field.
  form.back().second = "true";
  Page saved = console().Post("/daemon/task/edit", form);
  EXPECT_EQ(saved.status, 302);
  EXPECT_EQ(saved.location, "/daemon/task/list?addr=" + addr());

  struct ListCase {
    Form form;
    std::string expected;
  } list_cases[] = {
      {{{"addr", addr()}, {"page", ""}}, R"({"code":-1,"msg":"分页参数错误"})"},
      {{{"addr", addr()}, {"pagesize", "x"}}, R"({"code":-1,"msg":"分页参数错误"})"},
      {{{"addr", ""}, {"page", ""}}, R"({"code":-1,"msg":"addr地址不能为空"})"},
      {{{"page", "1"}}, R"({"code":-1,"msg":"addr地址不能为空"})"},
  };
  for (const ListCase& c : list_cases) {
    EXPECT_EQ(console().Post("/daemon/task/list", c.form).body, c.expected);
  }
  // A failed listing yields null; indexing a non-const null json makes it an array of nulls, so
  // the status checks below read null and WaitFor keeps polling.
  auto listed = [&] {
    Page page =
        console().Post("/daemon/task/list", {{"addr", addr()}, {"page", "1"}, {"pagesize", "10"}});
    nlohmann::json answer = nlohmann::json::parse(page.body, nullptr, false);
    return answer.is_discarded() || answer["code"] != 0 ? nlohmann::json() : answer["data"];
  };
  nlohmann::json tasks = listed();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["Name"], "sleeper");
  EXPECT_EQ(tasks[0]["FailedRestart"], true);
  const std::string query = "addr=" + q(addr()) + "&taskId=" + std::to_string(idOf(tasks[0]));
  // Saving a resident task starts no process; only the start action does.
  EXPECT_EQ(processesWithArgument(marker), 0);  // saving starts nothing

  Page start = console().Act("/daemon/task/action?action=start&" + query);
  EXPECT_EQ(start.status, 302);
  EXPECT_EQ(start.location, "/daemon/task/list?addr=" + addr());
  EXPECT_TRUE(WaitFor([&] { return processesWithArgument(marker) == 1; })) << node(0).Log();
  EXPECT_TRUE(WaitFor([&] { return listed()[0]["Status"] == 1; }));

  Page restart = console().Act("/daemon/task/action?action=restart&" + query);
  // restart is not among the accepted actions, and the running process is left alone.
  EXPECT_THAT(restart.body, HasSubstr("invalid action"));
  EXPECT_EQ(processesWithArgument(marker), 1);

  EXPECT_EQ(console().Act("/daemon/task/action?action=stop&" + query).status, 302);
  EXPECT_TRUE(WaitFor([&] { return processesWithArgument(marker) == 0; }));
  EXPECT_TRUE(WaitFor([&] { return listed()[0]["Status"] == 0; }));

  Page log = console().Get("/daemon/task/log?" + query);
  EXPECT_EQ(log.status, 200);
  EXPECT_THAT(log.body, HasSubstr("of <span class=\"js-num\">"));

  // Delete removes the row, so the listing ends up empty.
  EXPECT_EQ(console().Act("/daemon/task/action?action=delete&" + query).status, 302);
  EXPECT_TRUE(WaitFor([&] { return listed().empty(); }));
}

}  // namespace
}  // namespace halyard::e2e
