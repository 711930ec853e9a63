// The page handlers against a node stand-in: what each page sends to the node and what it shows.
#include "server/handle/pages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "model/db.h"
#include "model/table.h"
#include "server/testing/console_fixture.h"
#include "server/testing/node_double.h"

namespace halyard::server::handle {
namespace {

using testing::ConsoleDir;
using testing::CookieValue;
using testing::FormTokenOf;
using testing::NodeDouble;
using testing::TestConsole;

// Sent on the login request and on every later request the fixture makes.
const char kAgent[] = "pages-test";

// Waits up to 10 s for `pred`.
template <class Pred>
bool waitUntil(Pred pred) {
  // 1000 tries 10 ms apart is about 10 s. The final check after the loop catches a condition that
  // became true during the last sleep.
  for (int i = 0; i < 1000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class PagesTest : public ::testing::Test {
 protected:
  // The templates are minimal mustache, so the assertions can match exact fragments of what each
  // handler passes to its template.
  void SetUp() override {
    testing::PublishTestSettings();
    dir_.Write("template/index.html", "{{#clientList}}[{{Addr}}={{State}}]{{/clientList}}");
    dir_.Write("template/crontab/log.html",
               "{{#logList}}[{{.}}]{{/logList}}{{{outputItems}}}{{#earlierBytes}} "
               "cut={{earlierBytes}}{{/earlierBytes}} total={{total}} size={{pagesize}}");
    dir_.Write("template/crontab/edit.html",
               "max={{task.MaxConcurrent}} mail={{task.MailTo}} cmds={{#allowCommands}}{{.}},"
               "{{/allowCommands}} typed={{task.C.Minute}} {{task.C.Hour}} {{task.C.Day}} "
               "{{task.C.Month}} {{task.C.Weekday}} {{#fieldErrors.minute}}[minute: "
               "{{fieldErrors.minute}}]{{/fieldErrors.minute}}{{#fieldErrors.day}}[day: "
               "{{fieldErrors.day}}]{{/fieldErrors.day}}{{#fieldErrors.hour}}[hour: "
               "{{fieldErrors.hour}}]{{/fieldErrors.hour}}{{#fieldErrors.month}}[month: "
               "{{fieldErrors.month}}]{{/fieldErrors.month}}{{#fieldErrors.weekday}}[weekday: "
               "{{fieldErrors.weekday}}]{{/fieldErrors.weekday}}");
    dir_.Write("template/crontab/list.html", "{{{tasksHtml}}}{{^hasTasks}}none{{/hasTasks}}");
    dir_.Write("template/crontab/list_rows.html", "{{#tasklist}}<{{Name}}>{{/tasklist}}");
    dir_.Write("template/daemon/edit.html", "err={{errorMsg}} id={{daemonTask.ID}}");
    dir_.Write("template/crontab/history.html",
               "{{taskName}}|{{successRate}} of {{endedRuns}}|{{#runs}}[{{status}} {{exit}} "
               "{{duration}} {{logHref}}]{{/runs}}|bars={{chart.count}}|p{{page}}/{{pages}}");
    dir_.Write("template/daemon/list.html", "{{#addrs}}{{Addr}}{{/addrs}}");
    console_ = std::make_unique<TestConsole>(dir_);
    httplib::Params form{{"username", "admin"}, {"passwd", "pw"}};
    auto res = console_->Client().Post("/login", httplib::Headers{{"User-Agent", kAgent}}, form);
    // The session value from the login's Set-Cookie; headers() sends it back as access_token.
    token_ = CookieValue(res->get_header_value("Set-Cookie"));
    // Registers the NodeDouble as refreshed just now, so the handlers treat it as a known node. An
    // unregistered address is refused, as ANodeThatIsNotRegisteredIsNeverCalled shows.
    addClient(node_.Addr(), 0);
  }

  // A registry row for `addr`, last refreshed `age_seconds` ago.
  void addClient(const std::string& addr, int age_seconds) {
    // Static, so it is not reset between tests; each row gets a distinct name across the whole
    // test binary.
    static int serial = 0;
    model::Client row;
    row.Name = "n" + std::to_string(++serial);
    row.State = 1;
    row.Addr = addr;
    row.Mail = "ops@example.com";
    // The age sets the state shown on the index page. NodeListAndTaskList expects a row 599 s old
    // to show state 1 and one 601 s old to show 0.
    row.UpdatedAt = model::Now() - std::chrono::seconds(age_seconds);
    ASSERT_TRUE(model::Insert(&row).ok());
  }

  httplib::Headers headers(bool script = false) const {
    httplib::Headers h{{"User-Agent", kAgent}, {"Cookie", "access_token=" + token_}};
    // This header marks a script request. Pages such as the task list then answer JSON instead of
    // HTML.
    if (script) h.emplace("X-Requested-With", "XMLHttpRequest");
    return h;
  }
  httplib::Result get(const std::string& path, bool script = false) {
    return console_->Client().Get(path, headers(script));
  }
  // A form post of the console's own pages: with the session's form token.
  httplib::Result post(const std::string& path, const std::string& body) {
    // The form token comes from the session cookie. ForgedWritesChangeNothing shows that a post
    // without it, or with another session's token, gets 403.
    return console_->Client().Post(path, headers(), body + "&csrf_token=" + FormTokenOf(token_),
                                   "application/x-www-form-urlencoded");
  }
  // An action as its confirmation's button sends it: the query of `target` posted as the form.
  httplib::Result act(const std::string& target) {
    // Splits at the first '?': "/x?a=1" posts "a=1" to "/x". Without a '?', substr(0, npos) is the
    // whole target and the body is empty.
    const size_t q = target.find('?');
    return post(target.substr(0, q), q == std::string::npos ? "" : target.substr(q + 1));
  }
  // A page by GET, an action (a route that changes something) as act() sends it.
  httplib::Result visit(const std::string& target) {
    // These routes change state. A GET of them only shows a confirmation page, so visit() must
    // post them for the action to happen.
    for (const char* action :
         {"/crontab/task/stop?", "/crontab/task/start?", "/crontab/task/stopAll?",
          "/crontab/task/quickStart?", "/daemon/task/action?", "/deleteClient?"}) {
      // rfind with position 0 only looks at index 0, so this is a starts-with test.
      if (target.rfind(action, 0) == 0) return act(target);
    }
    return get(target);
  }
  // The node's address escaped for use as the value of an addr query parameter.
  std::string q() const { return web::QueryEscape(node_.Addr()); }

  ConsoleDir dir_;
  NodeDouble node_;
  std::unique_ptr<TestConsole> console_;
  std::string token_;
};

TEST_F(PagesTest, TaskFormBuildsTheRecord) {
  struct Case {
    const char* what;
    // Appended after "addr=...&taskId=4&", so each case's fields add to a save of task 4.
    std::string extra;  // more form fields
    std::function<void(const model::CrontabTask&)> check;
  } cases[] = {
      {"commands pair with their arguments; later pairs are pipe stages",
       "command=A&args=a&command=B&args=b&command=C&args=c",
       [](const model::CrontabTask& t) {
         // The first command/args pair fills Command and Args, and each later pair becomes a pipe
         // stage in order.
         EXPECT_EQ(t.Command, "A");
         EXPECT_EQ(t.Args, "a");
         EXPECT_EQ(t.PipeCommands, (model::PipeCommandList{{"B", "b"}, {"C", "c"}}));
       }},
      {"defaults: ignore, 10, every schedule field *", "command=A&args=",
       [](const model::CrontabTask& t) {
         // Absent fields take these defaults. A post without maxConcurrent saves 10, while
         // TaskFormShowsDefaults finds the blank form showing 1.
         EXPECT_EQ(t.OpTimeout, "ignore");
         EXPECT_EQ(t.MaxConcurrent, 10);
         EXPECT_EQ(t.C, (model::CrontabArgs{"*", "*", "*", "*", "*"}));
         EXPECT_FALSE(t.UnexpectedExitMail);
         EXPECT_FALSE(t.QuotedArgs);
       }},
      {"quoted arguments are chosen by their check box and sent as typed",
       "command=sh&args=-c+%27echo+a+%26%26+echo+b%27&quotedArgs=1",
       [](const model::CrontabTask& t) {
         // %27 and %26%26 decode to a quote and &&. Args keeps them exactly as typed, with the
         // quoting chosen by the check box.
         EXPECT_TRUE(t.QuotedArgs);
         EXPECT_EQ(t.Args, "-c 'echo a && echo b'");
       }},
      {"known action kept, others ignored; check boxes only for 1",
       "optimeout=+kill+&unexpectedExitMail=on&unexpectedExitApi=1&sync=1&maxConcurrent=3"
       "&minute=+*/5+&hour=9-17&weekday=1-5",
       [](const model::CrontabTask& t) {
         // " kill " is trimmed to a known action. unexpectedExitMail=on stays false because only
         // the value 1 turns a box on, while sync=1 and unexpectedExitApi=1 do.
         EXPECT_EQ(t.OpTimeout, "kill");
         EXPECT_FALSE(t.UnexpectedExitMail);
         EXPECT_TRUE(t.UnexpectedExitApi);
         EXPECT_TRUE(t.Sync);
         EXPECT_EQ(t.MaxConcurrent, 3);
         EXPECT_EQ(t.C.Minute, "*/5");
         EXPECT_EQ(t.C.Hour, "9-17");
         EXPECT_EQ(t.C.Weekday, "1-5");
         EXPECT_EQ(t.C.Day, "*");
       }},
      {"an unknown action becomes ignore", "optimeout=reboot",
       [](const model::CrontabTask& t) { EXPECT_EQ(t.OpTimeout, "ignore"); }},
      {"dependency rows come from this node",
       "depends[dest]=10.0.0.2:20001&depends[command]=/bin/echo&depends[args]=x&"
       "depends[timeout]=",
       [this](const model::CrontabTask& t) {
         // A dependency's From is the node being edited, taken from addr rather than from the
         // form. A blank depends[timeout] becomes 0.
         ASSERT_EQ(t.Depends.size(), 1u);
         EXPECT_EQ(t.Depends[0].Dest, "10.0.0.2:20001");
         EXPECT_EQ(t.Depends[0].From, node_.Addr());
         EXPECT_EQ(t.Depends[0].Timeout, 0);
         EXPECT_EQ(t.Depends[0].Command, "/bin/echo");
       }},
      {"numbers are read trimmed, as the form's check reads them",
       "timeout=+30+&maxConcurrent=%092%09&depends[dest]=10.0.0.2:20001&depends[command]=/bin/echo&"
       "depends[args]=&depends[timeout]=+5+",
       [](const model::CrontabTask& t) {
         // %09 is a tab; both tabs and spaces are trimmed before the numbers are parsed.
         EXPECT_EQ(t.Timeout, 30);
         EXPECT_EQ(t.MaxConcurrent, 2);
         ASSERT_EQ(t.Depends.size(), 1u);
         EXPECT_EQ(t.Depends[0].Timeout, 5);
       }},
      {"names and addresses are trimmed", "taskName=++nightly++&mailTo=+a@b.c+",
       [](const model::CrontabTask& t) {
         EXPECT_EQ(t.Name, "nightly");
         EXPECT_EQ(t.MailTo, "a@b.c");
       }},
      {"a form over 8 KB arrives whole", "command=/bin/echo&args=" + std::string(20000, 'x'),
       [](const model::CrontabTask& t) { EXPECT_EQ(t.Args.size(), 20000u); }},
  };
  // Each save must redirect to that node's task list and add exactly one update to the node,
  // carrying taskId 4 from the form.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = node_.Taken().updates.size();
    auto res = post("/crontab/task/edit", "addr=" + q() + "&taskId=4&" + c.extra);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/crontab/task/list?addr=" + node_.Addr());
    ASSERT_EQ(node_.Taken().updates.size(), before + 1);
    // A copy taken after the size check, so back() refers to the update this post made.
    const model::CrontabTask sent = node_.Taken().updates.back();
    EXPECT_EQ(sent.ID, 4u);
    c.check(sent);
  }
  // The ID as well: " 9 " edits task 9, never adds a task.
  auto spaced = post("/crontab/task/edit", "addr=" + q() + "&taskId=+9+&command=A&args=");
  // " 9 " trimmed is 9, so the save updates that task instead of reading a blank or invalid ID.
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->status, 302) << spaced->body;
  EXPECT_EQ(node_.Taken().updates.back().ID, 9u);
}

TEST_F(PagesTest, MalformedTaskFormsNeverReachTheNode) {
  // The first form has two commands but one args field. The second has a dependency row with no
  // timeout field. Both answer 500, and the node gets no update.
  const char* forms[] = {
      "command=A&args=a&command=B",
      "depends[dest]=x&depends[command]=c&depends[args]=a",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    auto res = post("/crontab/task/edit", "addr=" + q() + "&" + form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
  }
  EXPECT_TRUE(node_.Taken().updates.empty());
}

TEST_F(PagesTest, HostileNumbersInTheTaskFormAreRefusedByName) {
  // Each bad number is refused with its field named. Quotes in the message appear as &quot;
  // because the page escapes them. 9223372036854775808 is one past the int64 maximum, so it fails
  // as "not" a whole number rather than as out of range.
  struct Case {
    std::string fields;
    std::string shown;
  } cases[] = {
      {"taskId=-1", "taskId: -1 is out of range: want 0 to 9223372036854775807"},
      {"taskId=x", R"(taskId: &quot;x&quot; is not a whole number)"},
      {"timeout=-1", "timeout: -1 is out of range: want 0 to 31536000"},
      {"timeout=9223372036854775808", R"(timeout: &quot;9223372036854775808&quot; is not)"},
      {"timeout=1e3", R"(timeout: &quot;1e3&quot; is not a whole number)"},
      {"maxConcurrent=-5", "maxConcurrent: -5 is out of range: want 1 to 1000"},
      {"maxConcurrent=0", "maxConcurrent: 0 is out of range"},
      {"maxConcurrent=9223372036854775807", "maxConcurrent: 9223372036854775807 is out of range"},
      {"depends[dest]=10.0.0.2:1&depends[command]=x&depends[args]=&"
       "depends[timeout]=-9223372036854775808",
       "depends[timeout]: -9223372036854775808 is out of range"},
      {"minute=*/-1", R"(minute: step &quot;-1&quot; must be 1 or more)"},
      {"weekday=*/0", R"(weekday: step &quot;0&quot; must be 1 or more)"},
      {"quotedArgs=1&command=B&args=%22x",
       "args of pipe stage 1: unterminated double quote (opened at byte 1)"},
  };
  // Every case adds command=A and args= so that only the field under test is bad.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    auto res = post("/crontab/task/edit", "addr=" + q() + "&command=A&args=&" + c.fields);
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find(c.shown), std::string::npos) << res->body;
  }
  EXPECT_TRUE(node_.Taken().updates.empty());
  // Blank numbers take their defaults.
  auto blank = post("/crontab/task/edit", "addr=" + q() + "&command=A&args=&taskId=&timeout=");
  // Blank taskId and timeout count as absent, so this save is accepted and redirects.
  EXPECT_EQ(blank->status, 302) << blank->body;
}

// A schedule that cannot be read or never fires is refused at save with the preview's words,
// next to its field, in the form as typed; nothing reaches the node.
TEST_F(PagesTest, ASaveRefusesAScheduleThatNeverFires) {
  // In "typed=61 2    ", minute is 61 and hour is 2. The blank day, month and weekday each render
  // empty between the template's spaces, which leaves four spaces before the error.
  struct Case {
    const char* what;
    std::string fields;
    // The three saving cases: every minute fires; day 31 in months 1,2 fires in January; 29
    // February fires in leap years.
    std::string shown;  // "" when saved
  } cases[] = {
      {"minute 61", "minute=61&hour=2", "typed=61 2    [minute: never: no time matches"},
      {"a word", "minute=abc", "[minute: minute: &quot;abc&quot; is not a number]"},
      {"day 31 of February", "minute=0&hour=0&day=31&month=2",
       "typed=0 0 31 2  [day: never: no time matches all five fields]"},
      {"an hour range that runs backwards", "hour=17-9", "[hour: never:"},
      {"every minute", "", ""},
      {"the last day of the long months", "minute=0&hour=0&day=31&month=1,2", ""},
      {"a leap day", "minute=0&hour=0&day=29&month=2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t updates = node_.Taken().updates.size();
    auto res = post("/crontab/task/edit", "addr=" + q() + "&command=A&args=&" + c.fields);
    ASSERT_TRUE(res);
    // An empty shown marks a schedule that must be saved: a redirect and one more update on the
    // node.
    if (c.shown.empty()) {
      EXPECT_EQ(res->status, 302) << res->body;
      EXPECT_EQ(node_.Taken().updates.size(), updates + 1);
      continue;
    }
    // A refused schedule re-renders the form with status 200 and sends nothing to the node.
    EXPECT_EQ(res->status, 200) << "a page of the form, like every refusal";
    EXPECT_NE(res->body.find(c.shown), std::string::npos) << res->body;
    EXPECT_EQ(node_.Taken().updates.size(), updates);
  }
}

TEST_F(PagesTest, ALogDateThatIsNoDayReachesNoNode) {
  // None of these values is a day the handlers accept. Both the HTML log page and the tail JSON
  // refuse them with the same text, and neither calls the node.
  for (const char* date : {"%00", "..%00", "../../etc", "2026/1/5", "2026/02/30"}) {
    SCOPED_TRACE(date);
    const std::string query = "?addr=" + q() + "&taskId=9&date=" + date;
    auto page = get("/crontab/task/log" + query);
    EXPECT_NE(page->body.find("invalid log date"), std::string::npos) << page->body;
    auto tail = get("/crontab/task/tail" + query + "&offset=0", true);
    EXPECT_NE(tail->body.find("invalid log date"), std::string::npos) << tail->body;
  }
  EXPECT_TRUE(node_.Taken().methods.empty());
}

TEST_F(PagesTest, NextRunsOfTheFormSchedule) {
  // 2026-12-15 09:14:30 in the console's zone.
  std::tm now{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 give year 2026 and month 12.
  // tm_isdst -1 lets mktime decide whether daylight time applies.
  now.tm_year = 126, now.tm_mon = 11, now.tm_mday = 15, now.tm_hour = 9, now.tm_min = 14;
  now.tm_sec = 30, now.tm_isdst = -1;
  const std::time_t now_seconds = std::mktime(&now);
  // Pins the preview's clock to that instant. The capture by reference is valid because the clock
  // is replaced before the test returns.
  SetScheduleClockForTesting(
      [&] { return std::chrono::sys_seconds(std::chrono::seconds(now_seconds)); });
  // In the first case the fixed time is 09:14:30, so 09:15 is still ahead today and five daily
  // runs follow. In the second, day and weekday set together must both match, so only Fridays that
  // fall on the 13th are listed. In the fourth, only the first bad field is named, even though
  // hour is bad too. In the last, a range is refused inside a list.
  struct Case {
    const char* what;
    std::string query;
    std::string want;  // the whole answer
  } cases[] = {
      {"absent and blank fields are *; values are trimmed", "minute=%2015%20&hour=9&day=&month=%20",
       R"({"code":0,"data":{"runs":["2026-12-15 09:15","2026-12-16 09:15","2026-12-17 09:15",)"
       R"("2026-12-18 09:15","2026-12-19 09:15"],"never":false}})"},
      {"day and weekday together: Friday the 13th", "minute=0&hour=12&day=13&month=*&weekday=5",
       R"({"code":0,"data":{"runs":["2027-08-13 12:00","2028-10-13 12:00","2029-04-13 12:00",)"
       R"("2029-07-13 12:00","2030-09-13 12:00"],"never":false}})"},
      {"never", "minute=0&hour=0&day=31&month=2", R"({"code":0,"data":{"runs":[],"never":true}})"},
      {"the first field not understood", "minute=6o&hour=1,x",
       R"({"code":-1,"msg":"minute: \"6o\" is not a number"})"},
      {"a list piece that is a range", "hour=1-3,5",
       R"({"code":-1,"msg":"hour: \"1-3\" is not a number"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = get("/crontab/task/nextRuns?" + c.query, true);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->body, c.want);
  }
  // A request without the session cookie is redirected to /login, even on a JSON route.
  auto outsider = console_->Client().Get("/crontab/task/nextRuns?minute=1");
  ASSERT_TRUE(outsider);
  EXPECT_EQ(outsider->status, 302) << "behind the login";
  EXPECT_EQ(outsider->get_header_value("Location"), "/login");
  // Restores a clock that reads the real time, so later tests are not pinned to the fixed instant.
  SetScheduleClockForTesting(
      [] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); });
}

TEST_F(PagesTest, TaskFormShowsDefaults) {
  auto fresh = get("/crontab/task/edit?addr=" + q());
  ASSERT_TRUE(fresh);
  // A new form shows max 1, the mail address of the node's registry row from addClient, and the
  // allowed commands from the test settings.
  EXPECT_EQ(fresh->body.find("max=1 mail=ops@example.com cmds=php,sh,") != std::string::npos, true)
      << fresh->body;
  auto missing = get("/crontab/task/edit?addr=" + q() + "&taskId=77");
  ASSERT_TRUE(missing);
  // The apostrophe appears as &apos; because the page escapes it. Task 77 is unknown to the
  // NodeDouble, so the node's "not found" reaches the page named.
  EXPECT_NE(missing->body.find("Task 77 doesn&apos;t exist on this node"), std::string::npos)
      << "a task the node lacks is named";
}

TEST_F(PagesTest, ActionsPickTheNodeMethod) {
  // A blank or absent action stops the task and "delete" deletes it. Any other text, even "Stop"
  // with a capital S, kills the running instances.
  struct Case {
    std::string query;
    std::string method;
  } cases[] = {
      {"taskId=5", "Stop"},
      {"taskId=5&action=%20", "Stop"},
      {"taskId=5&action=delete", "Delete"},
      {"taskId=5&action=kill", "Kill"},
      {"taskId=5&action=Stop", "Kill"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = act("/crontab/task/stop?addr=" + q() + "&" + c.query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(node_.Taken().methods.back(), c.method);
    EXPECT_EQ(node_.Taken().idTexts.back(), "5");
  }
  // taskIds is split on commas and passed as texts. The trailing comma leaves an empty last piece,
  // which is sent too.
  auto all = act("/crontab/task/stopAll?addr=" + q() + "&taskIds=3,5,");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->status, 302);
  EXPECT_EQ(node_.Taken().idLists.back(), (std::vector<std::string>{"3", "5", ""}));

  // SetReply(false) makes the NodeDouble's calls fail. Each failure page answers 200 and names the
  // method and IDs, while an empty taskId or taskIds is refused before any call.
  node_.SetReply(false);
  struct Refusal {
    std::string path;
    std::string shown;
  } refusals[] = {
      {"/crontab/task/stop?taskId=5&addr=" + q(), "failed CrontabTask.Stop 5"},
      {"/crontab/task/start?taskId=12&addr=" + q(), "failed start task12"},
      {"/crontab/task/stopAll?taskIds=3,5&addr=" + q(), "failed CrontabTask.StopAll [3 5]"},
      {"/crontab/task/stopAll?taskIds=&addr=" + q(), "Invalid parameters"},
      {"/crontab/task/stop?taskId=&addr=" + q(), "Invalid parameters"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.path);
    auto res = act(r.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(r.shown), std::string::npos) << res->body;
  }
}

// The value of cookie `name` that an answer sets, as sent; nullopt when it sets none.
std::optional<std::string> setCookie(const httplib::Result& res, const std::string& name) {
  // Only the first Set-Cookie whose value starts with "name=" counts.
  for (const auto& [header, value] : res->headers) {
    if (header == "Set-Cookie" && value.rfind(name + "=", 0) == 0) return CookieValue(value);
  }
  return std::nullopt;
}

TEST_F(PagesTest, EachActionLeavesItsMessageForTheNextPageOnly) {
  // A layout that prints the flash message, so the test can see whether a page shows it.
  dir_.Write("template/layouts/layout.html",
             "{{#flash}}<p id=\"flash\">{{flash}}</p>{{/flash}}{{{content}}}");
  // Sends the session cookie together with the given flash cookie. A script request goes to the
  // task list, which answers JSON; any other request goes to /readme.
  auto page = [&](const std::string& token, const std::string& flash, bool script = false) {
    httplib::Headers h{{"User-Agent", kAgent},
                       {"Cookie", "access_token=" + token + "; halyard_flash=" + flash}};
    if (script) h.emplace("X-Requested-With", "XMLHttpRequest");
    return console_->Client().Get(script ? "/crontab/task/list?addr=" + q() : "/readme", h);
  };
  // The deleteClient case checks that the address in the message is escaped. The viewConfig case
  // checks that the mail-disabled notice also travels as a flash.
  struct Case {
    std::string action;
    std::string message;
  } cases[] = {
      {"/crontab/task/stop?taskId=5&addr=" + q(), "Task 5 stopped."},
      {"/crontab/task/stop?taskId=5&action=delete&addr=" + q(), "Task 5 deleted."},
      {"/crontab/task/stop?taskId=5&action=kill&addr=" + q(),
       "Running instances of task 5 killed."},
      {"/crontab/task/start?taskId=5&addr=" + q(), "Task 5 started."},
      {"/crontab/task/stopAll?taskIds=3,5&addr=" + q(), "Tasks 3, 5 stopped."},
      {"/daemon/task/action?action=stop&taskId=9&addr=" + q(), "Resident task 9 stopped."},
      {"/daemon/task/action?action=start&taskId=9&addr=" + q(), "Resident task 9 started."},
      {"/daemon/task/action?action=delete&taskId=9&addr=" + q(), "Resident task 9 deleted."},
      {"/deleteClient?addr=10.0.0.9:1%3Cb%3E", "Node 10.0.0.9:1&lt;b&gt; removed from the list."},
      {"/viewConfig?mailTo=ops@example.com",
       "Mail is disabled in [mailer]: no test mail was sent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    auto done = act(c.action);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 302);
    // The action's redirect carries the message in the flash cookie. Its value is sent back by
    // hand on the next requests.
    std::optional<std::string> flash = setCookie(done, "halyard_flash");
    ASSERT_TRUE(flash);

    // A script's JSON answer neither shows the flash nor clears it, so it waits for the next HTML
    // page.
    auto script = page(token_, *flash, true);
    EXPECT_FALSE(setCookie(script, "halyard_flash")) << "a script's answer leaves it";
    auto shown = page(token_, *flash);
    EXPECT_NE(shown->body.find("<p id=\"flash\">" + c.message + "</p>"), std::string::npos)
        << shown->body;
    // The HTML page that shows the message clears it by setting the cookie to an empty value.
    EXPECT_EQ(setCookie(shown, "halyard_flash"), "") << "the page that shows it empties it";
  }

  // Another session of the same browser shows nothing of it, and a page without one has none.
  auto done = act("/crontab/task/start?taskId=5&addr=" + q());
  // A second login of the same browser gets its own session cookie.
  httplib::Params form{{"username", "admin"}, {"passwd", "pw"}};
  auto other = CookieValue(console_->Client()
                               .Post("/login", {{"User-Agent", kAgent}}, form)
                               ->get_header_value("Set-Cookie"));
  // The flash cookie from the first session, sent with the second session's cookie, shows nothing
  // and is cleared, so a message belongs to one session.
  auto foreign = page(other, *setCookie(done, "halyard_flash"));
  EXPECT_EQ(foreign->body.find("id=\"flash\""), std::string::npos) << foreign->body;
  EXPECT_EQ(setCookie(foreign, "halyard_flash"), "");
  // With no flash cookie at all, the page has no flash element.
  EXPECT_EQ(get("/readme")->body.find("id=\"flash\""), std::string::npos);
}

TEST_F(PagesTest, LogPagesAskForTheRightPage) {
  node_.SetOutput("a\n<b>x</b>");
  struct Case {
    std::string page;
    int64_t sent;
  } cases[] = {{"", 1}, {"0", 1}, {"abc", 1}, {"3", 3}, {"-2", 1}, {"99999999999", 1000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    auto res =
        get("/crontab/task/log?addr=" + q() + "&taskId=9&date=2026/12/15&pattern=x&page=" + c.page);
    ASSERT_TRUE(res);
    EXPECT_EQ(node_.Taken().searches.back().Page, c.sent);
    EXPECT_EQ(node_.Taken().searches.back().Pagesize, 50);
    EXPECT_EQ(node_.Taken().searches.back().Date, "2026/12/15");
    EXPECT_TRUE(node_.Taken().searches.back().FromEnd);
    EXPECT_EQ(node_.Taken().searches.back().RunRow, 0u);
    // The lines are escaped, so "<b>" appears as &lt;b&gt;. The total of 120 comes from the node's
    // reply, not from counting lines.
    EXPECT_NE(res->body.find("[a][&lt;b&gt;x&lt;/b&gt;] total=120 size=50"), std::string::npos)
        << res->body;
  }
  // A taskId that is not a number fails before any search.
  auto bad = get("/crontab/task/log?addr=" + q() + "&taskId=x");
  EXPECT_NE(bad->body.find("Invalid parameters"), std::string::npos);
}

// Page 1 is the newest lines; "previous" leads to older ones. A node that pages only from the
// oldest line is asked once more, for the page counted from the other end.
TEST_F(PagesTest, LogPagerCountsFromTheNewestLine) {
  dir_.Write("template/crontab/log.html",
             "{{firstLine}}-{{lastLine}} of {{total}}|{{#hasPrev}}prev={{prevPage}}{{/hasPrev}}|"
             "{{#hasNext}}next={{nextPage}}{{/hasNext}}|{{#newest}}newest{{/newest}}");
  struct Case {
    const char* what;
    bool old_node;
    int64_t total;
    std::string page;
    int lines;                   // the node's reply holds this many
    std::vector<int64_t> asked;  // the pages asked for
    std::string shown;
  } cases[] = {
      {"newest", false, 120, "1", 50, {1}, "71-120 of 120|prev=2||newest"},
      {"middle", false, 120, "2", 50, {2}, "21-70 of 120|prev=3|next=1|"},
      {"oldest, short", false, 120, "3", 20, {3}, "1-20 of 120||next=2|"},
      {"before the first", false, 120, "4", 0, {4}, "0-0 of 120||next=3|"},
      {"empty", false, 0, "1", 0, {1}, "0-0 of 0|||newest"},
      {"older node, newest", true, 120, "1", 20, {1, 3}, "101-120 of 120|prev=2||newest"},
      {"older node, oldest", true, 120, "3", 50, {3, 1}, "1-50 of 120||next=2|"},
      {"older node, one page", true, 30, "1", 30, {1}, "1-30 of 30|||newest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node_.SetLogReply(c.total, c.old_node);
    std::string output;
    for (int i = 0; i < c.lines; i++) output += "line\n";
    node_.SetOutput(output);
    const size_t before = node_.Taken().searches.size();
    auto res = get("/crontab/task/log?addr=" + q() + "&taskId=9&page=" + c.page);
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("<body>" + c.shown + "</body>"), std::string::npos) << res->body;
    // Only the searches this case made, from index `before` on, are compared.
    const std::vector<proto::SearchLog> searches = node_.Taken().searches;
    std::vector<int64_t> asked;
    for (size_t i = before; i < searches.size(); i++) asked.push_back(searches[i].Page);
    EXPECT_EQ(asked, c.asked);
  }
}

// The lines of one run: the run goes to the node, which names the day; a daemon log has no runs.
TEST_F(PagesTest, RunLogAsksForTheRun) {
  dir_.Write("template/crontab/log.html",
             "{{#run}}run={{run}} day={{runDate}} dayQuery={{dayQuery}}{{#overlapped}} "
             "overlapped{{/overlapped}}{{/run}}{{^run}}day log{{/run}}");
  dir_.Write("template/daemon/log.html", "daemon {{#run}}run={{run}}{{/run}}");
  // The reply set here names the day of run 42 and marks it overlapped. The page shows that day
  // and puts it into the day link, escaped, with the slashes as %2F.
  node_.SetLogReply(2, false, "2026/12/15", true);
  auto res = get("/crontab/task/log?addr=" + q() + "&taskId=9&run=42");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("<body>run=42 day=2026/12/15 dayQuery=2026%2F12%2F15 overlapped<"),
            std::string::npos)
      << res->body;
  EXPECT_EQ(node_.Taken().searches.back().RunRow, 42u);
  // A run that is not a whole number, or is negative, is refused.
  for (const char* bad : {"abc", "-1"}) {
    auto refused = get("/crontab/task/log?addr=" + q() + "&taskId=9&run=" + bad);
    EXPECT_NE(refused->body.find("Invalid parameters"), std::string::npos) << bad;
  }
  // A blank run falls back to the log of the day.
  EXPECT_NE(get("/crontab/task/log?addr=" + q() + "&taskId=9&run=")->body.find(">day log<"),
            std::string::npos);
  EXPECT_NE(get("/daemon/task/log?addr=" + q() + "&taskId=9&run=42")->body.find(">daemon <"),
            std::string::npos);
  // The daemon log page ignores run and asks the node for the day log, with RunRow 0.
  EXPECT_EQ(node_.Taken().searches.back().RunRow, 0u);
}

// Run now answers at once: the node is asked for the task, its newest run and the end of
// today's log, the run goes to a background call, and the page it leads to asks how it goes.
TEST_F(PagesTest, RunNowStartsInTheBackgroundAndReportsTheRun) {
  // The NodeDouble holds task 9, one scheduled run with ID 41, and a log whose end is at offset
  // 5120. The redirect must carry both values, as after and offset.
  node_.SetTasks({model::CrontabTask{.ID = 9, .Name = "nightly", .Timeout = 75}});
  node_.SetOutput("a\nb");
  node_.SetRuns({model::TaskRun{.ID = 41, .TaskId = 9, .Trigger = "schedule", .EndTime = 1}});
  node_.SetTail(proto::TailResult{.Offset = 5120});
  auto run = act("/crontab/task/quickStart?addr=" + q() + "&taskId=9");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 302) << run->body;
  const std::string location = run->get_header_value("Location");
  ASSERT_EQ(location.rfind("/crontab/task/runNow?addr=", 0), 0u) << location;
  const size_t ticket_at = location.find("&taskId=9&ticket=");
  ASSERT_NE(ticket_at, std::string::npos) << location;
  const size_t ticket_from = ticket_at + std::string_view("&taskId=9&ticket=").size();
  EXPECT_NE(location.find("&after=41&offset=5120"), std::string::npos) << location;
  // The run itself is a background call, so the test waits until QuickStart's ID text arrives
  // before reading the calls.
  ASSERT_TRUE(waitUntil([&] { return node_.Taken().idTexts.size() == 1; }));
  const NodeDouble::Calls calls = node_.Taken();
  // Before the redirect the handler asks for the task, its runs and the log's end. Only then does
  // QuickStart run.
  EXPECT_EQ(calls.methods, (std::vector<std::string>{"Get", "Runs", "Tail", "QuickStart"}));
  EXPECT_EQ(calls.idTexts.back(), "9");
  // The handler asks for the log's end with the int64 maximum as the offset. The node answers with
  // the real end, which the redirect carries as offset.
  EXPECT_EQ(calls.tails.back().Offset, std::numeric_limits<int64_t>::max()) << "the log's end";

  dir_.Write("template/crontab/log.html",
             "{{#isQuickStart}}run {{taskId}} ticket={{ticket}} after={{after}} "
             "offset={{offset}}{{/isQuickStart}}");
  auto page = get(location);
  ASSERT_TRUE(page);
  // The ticket is the text between "&taskId=9&ticket=" and "&after=".
  const std::string ticket = location.substr(ticket_from, location.find("&after=") - ticket_from);
  EXPECT_NE(page->body.find("run 9 ticket=" + ticket + " after=41 offset=5120"), std::string::npos)
      << page->body;

  const std::string status_url =
      "/crontab/task/runNowStatus?addr=" + q() + "&taskId=9&ticket=" + ticket + "&after=41";
  // Only a run-now run newer than after=41 counts. A scheduled run 42 alone gives "failed", with
  // the node's answer to the call (the output set above) as msg. A running run shows exitCode -1
  // and "—" as its duration. CostTime of 75,000,000,000 ns shows as "1 min 15 s".
  struct Case {
    const char* what;
    std::vector<model::TaskRun> runs;  // newest first
    std::string want;                  // the data of the answer
  } cases[] = {
      {"a scheduled run is not the one",
       {{.ID = 42, .TaskId = 9, .Trigger = "schedule"}},
       R"({"state":"failed","msg":"a\nb"})"},
      {"running",
       {{.ID = 43, .TaskId = 9, .Trigger = "run-now", .Status = "running"},
        {.ID = 42, .TaskId = 9, .Trigger = "schedule"}},
       R"({"state":"running","run":{"status":"running","exitCode":-1,"signal":0,)"
       R"("duration":"—","err":""}})"},
      {"ended",
       {{.ID = 43,
         .TaskId = 9,
         .Trigger = "run-now",
         .EndTime = 1,
         .CostTime = 75'000'000'000,
         .Status = "error",
         .ExitCode = 3,
         .Err = "exit status 3"}},
       R"({"state":"ended","run":{"status":"error","exitCode":3,"signal":0,)"
       R"("duration":"1 min 15 s","err":"exit status 3"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node_.SetRuns(c.runs);
    // The first case asks while the call may still be running.
    std::string status;
    // Polls while the state is "starting", because the background call may not have ended when the
    // first case asks.
    ASSERT_TRUE(waitUntil([&] {
      status = get(status_url, true)->body;
      return status.find("starting") == std::string::npos;
    }));
    EXPECT_EQ(status, std::string(R"({"code":0,"data":)") + c.want + "}");
  }
}

// What the node answers instead of a run reaches the page: its error on the failure page, or
// the error of the run's call (a task at its concurrency limit) as the run's state.
TEST_F(PagesTest, RunNowShowsTheNodesAnswer) {
  node_.SetTasks({model::CrontabTask{.ID = 9, .Name = "nightly"}});
  // The QuickStart call itself fails with this text. The state then becomes "failed" with the text
  // as msg.
  node_.SetQuickStartError("task 9 runs 3 instances, its limit");
  auto run = act("/crontab/task/quickStart?addr=" + q() + "&taskId=9");
  ASSERT_TRUE(run);
  const std::string location = run->get_header_value("Location");
  const size_t ticket_at = location.find("&ticket=");
  ASSERT_NE(ticket_at, std::string::npos) << location;
  // The query for the status URL is cut from "&ticket=" up to "&offset=", so it includes after=.
  const std::string status_url = "/crontab/task/runNowStatus?addr=" + q() + "&taskId=9" +
                                 location.substr(ticket_at, location.find("&offset=") - ticket_at);
  std::string status;
  ASSERT_TRUE(waitUntil([&] {
    status = get(status_url, true)->body;
    return status.find("starting") == std::string::npos;
  }));
  EXPECT_EQ(status,
            R"({"code":0,"data":{"state":"failed","msg":"task 9 runs 3 instances, its limit"}})");
  Result<model::Client> row =
      model::FindOne<model::Client>(model::Query{.where = "addr=?", .args = {node_.Addr()}});
  ASSERT_TRUE(row.ok());
  // The node did answer, so its registry row keeps state 1.
  EXPECT_EQ(row->State, 1) << "the node's answer does not make it unreachable";

  auto unknown = act("/crontab/task/quickStart?addr=" + q() + "&taskId=77");
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->body.find("exist on this node"), std::string::npos) << unknown->body;
  // idTexts still holds only the first call, so the unknown task was refused by the node's Get and
  // QuickStart was not called again.
  EXPECT_EQ(node_.Taken().idTexts.size(), 1u) << "nothing more was run";
  row = model::FindOne<model::Client>(model::Query{.where = "addr=?", .args = {node_.Addr()}});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->State, 1) << "an unknown task is the node's answer too";

  // A ticket that is not a number is refused as JSON with the fixed parameter-error message.
  auto bad = get("/crontab/task/runNowStatus?addr=" + q() + "&taskId=9&ticket=x&after=0", true);
  EXPECT_EQ(bad->body, R"({"code":-1,"msg":"参数错误"})");
}

TEST_F(PagesTest, HistoryPageAsksForTheChartAndThePage) {
  node_.SetTasks({model::CrontabTask{.ID = 9, .Name = "nightly <x>"}});
  // The list holds 250 runs, newest first, with IDs from 250 down to 1 and start times a minute
  // apart.
  std::vector<model::TaskRun> runs;
  for (int i = 0; i < 250; i++) {
    // Newest first: the newest is still running, one in four of the others failed.
    const bool running = i == 0;
    runs.push_back(
        model::TaskRun{.ID = static_cast<uint64_t>(250 - i),
                       .TaskId = 9,
                       .StartTime = 1765800000000 - int64_t{i} * 60000,
                       .EndTime = running ? 0 : 1765800001500 - int64_t{i} * 60000,
                       .CostTime = running ? 0 : 1500000000,
                       .Status = running ? "running" : (i % 4 == 0 ? "error" : "success"),
                       .ExitCode = running ? -1 : (i % 4 == 0 ? 2 : 0),
                       .Signal = i == 4 ? 9 : 0});
  }
  runs[1].LogDate = "2025/12/15";  // recorded with its log range
  node_.SetRuns(runs);

  auto first = get("/crontab/task/history?addr=" + q() + "&taskId=9");
  ASSERT_TRUE(first);
  NodeDouble::Calls calls = node_.Taken();
  // A single call for page 1 with pagesize 200 supplies the chart and also the first table page of
  // 100 runs.
  ASSERT_EQ(calls.runPages.size(), 1u);  // the chart's runs hold the first page
  EXPECT_EQ(calls.runPages[0].Page, 1);
  EXPECT_EQ(calls.runPages[0].Pagesize, 200);
  const std::string& body = first->body;
  // 199 finished runs among the newest 200, 50 of them failed.
  EXPECT_NE(body.find("nightly &lt;x&gt;|75 % of 199|[running — — "), std::string::npos) << body;
  // CostTime of 1,500,000,000 ns shows as "1.5 s", and each row links to the log of its run.
  EXPECT_NE(body.find("[error 2 1.5 s /crontab/task/log?addr=" + q()), std::string::npos);
  EXPECT_NE(body.find("1.5 s /crontab/task/log?addr=" + q() + "&amp;taskId=9&amp;run=249]"),
            std::string::npos)
      << body;
  // The run at i == 4 failed with signal 9, and its row shows the signal's name in place of an
  // exit code.
  EXPECT_NE(body.find("[error signal 9 (SIGKILL) 1.5 s"), std::string::npos);
  // The chart has one bar per run of the newest 200. 250 runs at 100 a page make 3 pages.
  EXPECT_NE(body.find("|bars=200|p1/3"), std::string::npos) << body;
  // Each row of the runs section prints one '[', so 100 of them means a full page.
  EXPECT_EQ(std::count(body.begin(), body.end(), '['), 100);

  auto last = get("/crontab/task/history?addr=" + q() + "&taskId=9&page=3");
  calls = node_.Taken();
  // The second visit made two calls: the chart's page 1 of 200 again, and page 3 of 100.
  ASSERT_EQ(calls.runPages.size(), 3u);
  EXPECT_EQ(calls.runPages[2].Page, 3);
  EXPECT_EQ(calls.runPages[2].Pagesize, 100);
  // The last page holds runs 201 to 250 of the history, 50 rows.
  EXPECT_EQ(std::count(last->body.begin(), last->body.end(), '['), 50);
  EXPECT_NE(last->body.find("p3/3"), std::string::npos);

  auto unknown = get("/crontab/task/history?addr=" + q() + "&taskId=8");
  EXPECT_NE(unknown->body.find("Task 8 doesn&apos;t exist on this node"), std::string::npos)
      << unknown->body;
  auto bad = get("/crontab/task/history?addr=" + q() + "&taskId=x");
  EXPECT_NE(bad->body.find("Invalid parameters"), std::string::npos);
}

TEST_F(PagesTest, TailAnswersJsonFromTheNode) {
  // 0xff is not valid UTF-8. The JSON text carries U+FFFD (EF BF BD) in its place, and the offset
  // and running flag pass through from the node.
  node_.SetTail(proto::TailResult{proto::Bytes{"line <1>\nbad \xff byte\n"}, 4096, true});
  auto res =
      get("/crontab/task/tail?addr=" + q() + "&taskId=9&date=2026/12/15&offset=-16384", true);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  const nlohmann::json reply = nlohmann::json::parse(res->body);
  EXPECT_EQ(reply["code"], 0);
  EXPECT_EQ(reply["data"]["text"], "line <1>\nbad \xef\xbf\xbd byte\n");
  EXPECT_EQ(reply["data"]["offset"], 4096);
  EXPECT_EQ(reply["data"]["running"], true);
  const proto::TailArgs sent = node_.Taken().tails.back();
  EXPECT_EQ(sent.TaskId, 9);
  EXPECT_EQ(sent.Date, "2026/12/15");
  // A negative offset is passed to the node unchanged, meaning that many bytes before the end.
  EXPECT_EQ(sent.Offset, -16384);

  // A missing offset, a bad taskId or a missing taskId each answer code -1 without a call.
  for (const std::string query : {"taskId=9", "taskId=x&offset=0", "offset=0"}) {
    auto refused = get("/crontab/task/tail?addr=" + q() + "&" + query, true);
    EXPECT_EQ(nlohmann::json::parse(refused->body)["code"], -1) << query;
  }
  // A CR LF in addr is refused too. The single entry in tails is the valid request at the top.
  auto injected = get("/crontab/task/tail?addr=a%0d%0ab&taskId=9&offset=0", true);
  EXPECT_EQ(nlohmann::json::parse(injected->body)["code"], -1);
  EXPECT_EQ(node_.Taken().tails.size(), 1u);
}

TEST_F(PagesTest, NodeListAndTaskList) {
  addClient("10.0.0.9:1", 599);
  addClient("10.0.0.8:1", 601);
  auto home = get("/");
  ASSERT_TRUE(home);
  // Rows 599 s old show state 1 and rows 601 s old show state 0, so the limit falls between them.
  EXPECT_NE(home->body.find("[10.0.0.9:1=1]"), std::string::npos) << home->body;
  EXPECT_NE(home->body.find("[10.0.0.8:1=0]"), std::string::npos) << home->body;

  model::CrontabTask task;
  task.ID = 1;
  task.Name = "<script>alert(1)</script>";
  node_.SetTasks({task});
  auto page = get("/crontab/task/list?addr=" + q());
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<&lt;script&gt;alert(1)&lt;/script&gt;>"), std::string::npos);
  auto json = get("/crontab/task/list?addr=" + q(), true);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json; charset=utf-8");
  nlohmann::json answer = nlohmann::json::parse(json->body);
  EXPECT_EQ(answer["code"], 0);
  EXPECT_EQ(answer["data"]["taskList"][0]["Name"], "<script>alert(1)</script>");
  EXPECT_EQ(json->body.find("<script>"), std::string::npos) << "< is written as \\u003c";
  EXPECT_TRUE(answer["data"]["systemInfo"].contains("线程数量"));
  // The kept task list gives the same answer, written as one compact object in this order.
  auto again = get("/crontab/task/list?addr=" + q(), true);
  // A second script request is served from the kept task list and must match byte for byte.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, json->body);
  // Re-serializing the parsed body in order with SafeJson gives the same bytes, so the answer is
  // compact and keeps its key order.
  EXPECT_EQ(json->body, web::SafeJson(nlohmann::ordered_json::parse(json->body)));

  // The rows are kept while the node's tasks and the rows template are unchanged.
  const std::string list = "/crontab/task/list?addr=" + q();
  // The kept rows are used while the node's tasks are unchanged. A rename, an empty list or a new
  // rows template each makes the rows render again.
  EXPECT_NE(get(list)->body.find("<&lt;script&gt;alert(1)&lt;/script&gt;>"), std::string::npos);
  task.Name = "renamed";
  node_.SetTasks({task});
  EXPECT_NE(get(list)->body.find("<renamed>"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(get(list, true)->body)["data"]["taskList"][0]["Name"], "renamed");
  node_.SetTasks({});
  EXPECT_EQ(get(list)->body.find("<renamed>"), std::string::npos);
  EXPECT_NE(get(list)->body.find("none"), std::string::npos);
  node_.SetTasks({task});
  dir_.Write("template/crontab/list_rows.html", "{{#tasklist}}({{Name}}){{/tasklist}}");
  EXPECT_NE(get(list)->body.find("(renamed)"), std::string::npos);

  // Kept rows are sent in the page's place for them, as often as the page names them; a range of
  // the page comes out as 206 with that range, and HEAD tells the page's size.
  dir_.Write("template/crontab/list.html", "{{{tasksHtml}}}|{{addr}}|{{{tasksHtml}}}");
  // The page uses tasksHtml twice, and the kept rows fill both places.
  const std::string whole = "<html><body>(renamed)|" + node_.Addr() + "|(renamed)</body></html>";
  EXPECT_EQ(get(list)->body, whole);
  // bytes=15-30 is inclusive, so 16 bytes come back, with the full size after the slash in
  // Content-Range.
  httplib::Headers range = headers();
  range.emplace("Range", "bytes=15-30");
  auto part = console_->Client().Get(list, range);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->get_header_value("Content-Range"), fmt::format("bytes 15-30/{}", whole.size()));
  EXPECT_EQ(part->body, whole.substr(15, 16));
  // app.css holds 6 bytes, so a range starting at 15 cannot be met and answers 416. Range 0-3
  // gives the first four bytes.
  auto file_part = console_->Client().Get("/static/app.css", range);  // past its 6 bytes
  ASSERT_TRUE(file_part);
  EXPECT_EQ(file_part->status, 416);
  range = headers();
  range.emplace("Range", "bytes=0-3");
  file_part = console_->Client().Get("/static/app.css", range);
  EXPECT_EQ(file_part->status, 206);
  EXPECT_EQ(file_part->body, "body");
  // HEAD reports the full page's length but sends no body.
  auto head = console_->Client().Head(list, headers());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(whole.size()));
  EXPECT_EQ(head->body, "");

  auto down = get("/crontab/task/list?addr=127.0.0.1:1", true);
  EXPECT_EQ(nlohmann::json::parse(down->body), nlohmann::json({{"code", -1}}));
  auto down_page = get("/crontab/task/list?addr=127.0.0.1:1");
  EXPECT_FALSE(down_page->has_header("Location")) << "says why instead of going back";
  EXPECT_NE(down_page->body.find("node 127.0.0.1:1 is not registered"), std::string::npos);
}

// An error that the node's method answers is shown in plain words on the page that asked, and the
// node stays online: it did answer.
TEST_F(PagesTest, ANodesOwnErrorIsShownInPlainWordsAndTheNodeStaysOnline) {
  // Every save the NodeDouble receives now fails with the unique-constraint text, which must
  // appear in plain words with the typed name filled in.
  node_.SetUpdateError("UNIQUE constraint failed: crontab_tasks.name");
  const std::string a = "addr=" + q();
  struct Page {
    std::string path;
    std::string body;  // non-empty: a POST with this body
    std::string shown;
  } pages[] = {
      {"/crontab/task/edit", a + "&taskId=0&taskName=backup&command=/bin/echo&args=",
       "A task named backup already exists on this node"},
      {"/crontab/task/edit?taskId=999&" + a, "", "Task 999 doesn&apos;t exist on this node"},
      {"/crontab/task/history?taskId=999&" + a, "", "Task 999 doesn&apos;t exist on this node"},
      {"/daemon/task/edit?taskId=0", a + "&name=web&command=/bin/sleep&args=9&failedRestart=true",
       "err=A task named web already exists on this node"},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.path);
    auto res = p.body.empty() ? get(p.path) : post(p.path, p.body);
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find(p.shown), std::string::npos) << res->body;
    // After each error the index still shows the node with state 1.
    auto home = get("/");
    EXPECT_NE(home->body.find("[" + node_.Addr() + "=1]"), std::string::npos) << home->body;
  }
}

TEST_F(PagesTest, AnAddrWithAControlCharacterCallsNoNode) {
  // Each addr holds a control character: CR LF, LF, a tab, NUL or DEL. Every page must refuse it,
  // without a redirect and without a call to the node.
  const char* bad[] = {"%0d%0aSet-Cookie:%20x=1", "%0a", "%09", "%00", "%7f"};
  for (const char* addr : bad) {
    SCOPED_TRACE(addr);
    size_t calls = node_.Taken().methods.size();
    std::string a = std::string("addr=") + addr;
    struct Page {
      std::string path;
      std::string shown;
    } pages[] = {
        {"/crontab/task/list?" + a, "Invalid parameters"},
        {"/crontab/task/edit?" + a, "params error"},
        {"/crontab/task/stop?taskId=1&" + a, "Invalid parameters"},
        {"/crontab/task/start?taskId=1&" + a, "Invalid parameters"},
        {"/crontab/task/stopAll?taskIds=1&" + a, "Invalid parameters"},
        {"/crontab/task/quickStart?taskId=1&" + a, "Invalid parameters"},
        {"/crontab/task/runNow?taskId=1&" + a, "Invalid parameters"},
        {"/crontab/task/runNowStatus?taskId=1&ticket=1&after=0&" + a, "参数错误"},
        {"/crontab/task/log?taskId=1&" + a, "Invalid parameters"},
        {"/daemon/task/action?action=stop&taskId=1&" + a, "Invalid parameters"},
        {"/daemon/task/log?taskId=1&" + a, "Invalid parameters"},
    };
    for (const Page& p : pages) {
      SCOPED_TRACE(p.path);
      auto res = visit(p.path);
      ASSERT_TRUE(res);
      // No Location header means the addr was never echoed into a redirect.
      EXPECT_FALSE(res->has_header("Location"));
      EXPECT_NE(res->body.find(p.shown), std::string::npos) << res->body;
    }
    auto list = post("/daemon/task/list", a);
    EXPECT_EQ(nlohmann::json::parse(list->body)["code"], -1);
    auto form = post("/crontab/task/edit", a + "&command=x&args=y");
    EXPECT_NE(form->body.find("params error"), std::string::npos);
    // The method count is unchanged after every page and post, so none of them reached the node.
    EXPECT_EQ(node_.Taken().methods.size(), calls);
  }
}

TEST_F(PagesTest, ANodeThatIsNotRegisteredIsNeverCalled) {
  NodeDouble stranger;  // serves every method, but has no registry row
  const std::string a = "addr=" + web::QueryEscape(stranger.Addr());
  // Every page that would call the node refuses with this text, naming the address.
  const std::string refusal = "node " + stranger.Addr() + " is not registered";
  struct Page {
    std::string path;
    std::string body;  // non-empty: a POST with this body
    std::string shown;
  } pages[] = {
      {"/crontab/task/stop?taskId=1&" + a, "", refusal},
      {"/crontab/task/stopAll?taskIds=1&" + a, "", refusal},
      {"/crontab/task/quickStart?taskId=1&" + a, "", refusal},
      {"/crontab/task/runNowStatus?taskId=1&ticket=1&after=0&" + a, "", refusal},
      {"/crontab/task/log?taskId=1&" + a, "", refusal},
      {"/crontab/task/history?taskId=1&" + a, "", refusal},
      {"/crontab/task/edit", a + "&command=x&args=y", refusal},
      {"/runtime/info?" + a, "", refusal},
      {"/daemon/task/list", a, refusal},
      {"/daemon/task/action?action=stop&taskId=1&" + a, "", refusal},
      {"/crontab/task/start?taskId=1&" + a, "", "Invalid parameters"},  // shows no call's error
  };
  // Action routes go through visit(), so they are posted with the form token. The edit and daemon
  // list pages are posted directly.
  for (const Page& p : pages) {
    SCOPED_TRACE(p.path);
    auto res = p.body.empty() ? visit(p.path) : post(p.path, p.body);
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find(p.shown), std::string::npos) << res->body;
  }
  auto list = get("/crontab/task/list?" + a, true);
  EXPECT_EQ(nlohmann::json::parse(list->body), nlohmann::json({{"code", -1}}));
  // The unregistered NodeDouble received no call at all.
  EXPECT_TRUE(stranger.Taken().methods.empty());
}

TEST_F(PagesTest, ResidentTaskPages) {
  struct ListCase {
    std::string body;
    nlohmann::json expected;  // null: the node was called
  } lists[] = {
      {"addr=" + q(), nullptr},
      {"addr=" + q() + "&page=", {{"code", -1}, {"msg", "分页参数错误"}}},
      {"addr=&page=x", {{"code", -1}, {"msg", "addr地址不能为空"}}},
  };
  // A post with a valid addr and no page asks the node for page 1 of 200. A blank page is refused.
  // An empty addr is refused by its own message, even though page=x is bad as well.
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.body);
    auto res = post("/daemon/task/list", c.body);
    ASSERT_TRUE(res);
    nlohmann::json answer = nlohmann::json::parse(res->body);
    if (c.expected.is_null()) {
      EXPECT_EQ(answer["code"], 0);
      EXPECT_EQ(node_.Taken().pages.back(), (proto::PageArgs{.Page = 1, .Pagesize = 200}));
    } else {
      EXPECT_EQ(answer, c.expected);
    }
  }
  size_t calls = node_.Taken().methods.size();
  // A GET of the list is only the page frame. Its data comes from the posted list, so this request
  // makes no node call.
  auto frame = get("/daemon/task/list?addr=" + q());
  EXPECT_NE(frame->body.find(node_.Addr()), std::string::npos);
  EXPECT_EQ(node_.Taken().methods.size(), calls) << "the page frame calls no node";

  // Saved only when failedRestart is "true". An absent value or "on" is refused, and so is a blank
  // name. With quotedArgs, an unclosed quote is refused with its position.
  struct FormCase {
    std::string body;
    bool saved;
    std::string error = "Incorrect parameters";
  } forms[] = {
      {"name=a&command=/bin/sleep&args=1", false},
      {"name=a&command=/bin/sleep&args=1&failedRestart=on", false},
      {"name=&command=/bin/sleep&failedRestart=true", false},
      {"name=a&command=/bin/sleep&args=%271&failedRestart=true&quotedArgs=true", false,
       "args: unterminated single quote (opened at byte 1)"},
      {"name=+a+&command=/bin/sleep&args=%271%27&failedRestart=true&mailNotify=on&apiNotify=true&"
       "quotedArgs=true",
       true},
  };
  for (const FormCase& c : forms) {
    SCOPED_TRACE(c.body);
    size_t before = node_.Taken().daemonUpdates.size();
    auto res = post("/daemon/task/edit?taskId=6", "addr=" + q() + "&" + c.body);
    ASSERT_TRUE(res);
    if (c.saved) {
      EXPECT_EQ(res->status, 302);
      EXPECT_EQ(res->get_header_value("Location"), "/daemon/task/list?addr=" + node_.Addr());
      const model::DaemonTask t = node_.Taken().daemonUpdates.back();
      // " a " is saved as "a". mailNotify=on gives false while apiNotify=true gives true, and the
      // ID comes from the query.
      EXPECT_EQ(t.Name, "a");
      EXPECT_EQ(t.ID, 6u);
      EXPECT_TRUE(t.FailedRestart);
      EXPECT_FALSE(t.MailNotify);
      EXPECT_TRUE(t.ApiNotify);
      EXPECT_TRUE(t.QuotedArgs);
    } else {
      EXPECT_EQ(node_.Taken().daemonUpdates.size(), before);
      EXPECT_NE(res->body.find("err=" + c.error + " id=6"), std::string::npos) << res->body;
    }
  }
  // Task 3 is unknown to the NodeDouble, so the daemon form shows the not-found error.
  auto missing = get("/daemon/task/edit?addr=" + q() + "&taskId=3");
  EXPECT_NE(missing->body.find("err=Task not found"), std::string::npos);

  calls = node_.Taken().methods.size();
  // "restart" is not an action, so it is refused before any call.
  auto restart = act("/daemon/task/action?action=restart&taskId=7&addr=" + q());
  EXPECT_NE(restart->body.find("invalid action"), std::string::npos);
  EXPECT_EQ(node_.Taken().methods.size(), calls);
  auto stop = act("/daemon/task/action?action=stop&taskId=7,9&addr=" + q());
  EXPECT_EQ(stop->status, 302);
  // "stop" is sent as Action 0, and the ID list is passed as the text typed, "7,9".
  EXPECT_EQ(node_.Taken().actions.back(),
            (proto::ActionDaemonTaskArgs{.Action = 0, .TaskIds = "7,9"}));
}

TEST_F(PagesTest, DeleteClientRemovesTheRowOfTheAddress) {
  addClient("10.0.0.7:1", 0);
  auto res = act("/deleteClient?addr=10.0.0.7:1");
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  // The row of that address is gone after the post.
  auto left = model::Count<model::Client>(model::Query{.where = "addr=?", .args = {"10.0.0.7:1"}});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 0);
}

TEST_F(PagesTest, AGetOfAnActionOnlyAsksForConfirmation) {
  addClient("10.0.0.7:1", 0);
  const std::string a = "addr=" + q();
  const std::string actions[] = {
      "/crontab/task/stop?taskId=5&action=delete&" + a,
      "/crontab/task/start?taskId=5&" + a,
      "/crontab/task/quickStart?taskId=5&" + a,
      "/crontab/task/stopAll?taskIds=3,5&" + a,
      "/daemon/task/action?action=delete&taskId=5&" + a,
      "/deleteClient?addr=10.0.0.7:1",
      "/reloadConfig",
      "/debug/freemem",
      "/logout",
  };
  for (const std::string& target : actions) {
    SCOPED_TRACE(target);
    // A form token in the GET's address must not turn the GET into the action.
    auto res = get(target + (target.find('?') == std::string::npos ? "?" : "&") +
                   "csrf_token=" + FormTokenOf(token_));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("id=\"confirm\""), std::string::npos) << res->body;
    // The confirmation's button posts the session's form token, and it appears in the page only
    // once. A token taken from the address is not copied back into the form.
    EXPECT_NE(res->body.find("[csrf_token=" + FormTokenOf(token_) + "]"), std::string::npos)
        << "the button posts with the session's form token";
    EXPECT_EQ(res->body.find("[csrf_token=" + FormTokenOf(token_) + "]",
                             res->body.find("[csrf_token=") + 1),
              std::string::npos)
        << "a token in the address is not passed on";
  }
  // The confirmation repeats the query's fields in order as the values the button will post.
  auto stop = get("/crontab/task/stop?taskId=5&action=delete&" + a);
  EXPECT_NE(stop->body.find("[taskId=5][action=delete][addr=" + node_.Addr() + "]"),
            std::string::npos)
      << stop->body;
  EXPECT_TRUE(node_.Taken().methods.empty());
  EXPECT_EQ(model::Count<model::Client>(model::Query{.where = "addr=?", .args = {"10.0.0.7:1"}})
                .valueOr(0),
            1);
  // A GET of /logout only asks, so the session still opens the index.
  EXPECT_EQ(get("/")->status, 200) << "a GET of /logout leaves the session open";
}

TEST_F(PagesTest, ForgedWritesChangeNothing) {
  // A second login of the same user: its form token is good only with its own cookie.
  httplib::Params form{{"username", "admin"}, {"passwd", "pw"}};
  auto other = console_->Client().Post("/login", httplib::Headers{{"User-Agent", kAgent}}, form);
  const std::string other_token = FormTokenOf(CookieValue(other->get_header_value("Set-Cookie")));
  const std::string mine = FormTokenOf(token_);
  ASSERT_NE(other_token, mine);
  // The console's own origin, with the port it listens on. Any other port of the same host is
  // refused.
  const std::string origin = "http://127.0.0.1:" + std::to_string(console_->App().Port());
  const std::string body = "addr=" + q() + "&taskId=5&action=delete";
  // Only a post carrying this session's token (in the body or in X-CSRF-Token), and not marked as
  // coming from another origin or site, reaches the node.
  struct Case {
    const char* what;
    std::string form_token;  // appended to the body when not empty
    httplib::Headers extra;
    int status;
  } cases[] = {
      {"no form token", "", {}, 403},
      {"a wrong form token", std::string(64, '0'), {}, 403},
      {"another session's form token", other_token, {}, 403},
      {"another port of the same host", mine, {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"an opaque origin", mine, {{"Origin", "null"}}, 403},
      {"a sibling site", mine, {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"another site", mine, {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"the console's own page",
       mine,
       {{"Origin", origin}, {"Sec-Fetch-Site", "same-origin"}},
       302},
      {"a script sends the token in the header", "", {{"X-CSRF-Token", mine}}, 302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = node_.Taken().methods.size();
    httplib::Headers h = headers();
    h.insert(c.extra.begin(), c.extra.end());
    auto res = console_->Client().Post(
        "/crontab/task/stop", h, c.form_token.empty() ? body : body + "&csrf_token=" + c.form_token,
        "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // A refused post makes no call; an accepted one makes exactly one.
    EXPECT_EQ(node_.Taken().methods.size(), before + (c.status == 302 ? 1 : 0));
  }

  // A command the settings do not list never reaches the node, however it is posted.
  const size_t updates = node_.Taken().updates.size();
  // Commands missing from allow_commands are refused wherever they appear: as the main command, as
  // a pipe stage ("sh " with a trailing space), or as a dependency's command.
  for (const char* fields :
       {"command=/bin/bash&args=-c+id", "command=php&args=&command=sh+&args=",
        "command=php&args=&depends[dest]=10.0.0.2:1&depends[command]=nc&depends[args]=&"
        "depends[timeout]=1"}) {
    SCOPED_TRACE(fields);
    auto res = post("/crontab/task/edit", "addr=" + q() + "&taskId=0&" + fields);
    EXPECT_NE(res->body.find("is not allowed: [app] allow_commands"), std::string::npos)
        << res->body;
  }
  // The resident task form checks the same list.
  auto daemon = post("/daemon/task/edit?addr=" + q() + "&taskId=",
                     "name=d&command=/bin/bash&args=&failedRestart=true");
  EXPECT_NE(daemon->body.find("is not allowed"), std::string::npos) << daemon->body;
  EXPECT_EQ(node_.Taken().updates.size(), updates);
  EXPECT_TRUE(node_.Taken().daemonUpdates.empty());
}

TEST_F(PagesTest, PagesSpeakTheChosenLanguage) {
  // The same failures, the same confirmation and the help page in each language.
  dir_.Write("template/readme_zh.html", "<h1>帮助</h1>");
  // An empty Accept-Language gives English, and a zh Accept-Language gives Chinese. A lang cookie
  // overrides Accept-Language either way.
  struct Case {
    const char* accept;
    const char* cookie;
    const char* error;
    const char* question;
    const char* help;
  } cases[] = {
      {"", "", "Invalid parameters", "Stop task 5 on node", "<h1>help</h1>"},
      {"zh-CN,zh;q=0.9,en;q=0.8", "", "参数错误", "停止节点", "<h1>帮助</h1>"},
      {"zh-CN", "; lang=en", "Invalid parameters", "Stop task 5 on node", "<h1>help</h1>"},
      {"en", "; lang=zh", "参数错误", "停止节点", "<h1>帮助</h1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accept) + c.cookie);
    httplib::Headers h = headers();
    // The lang cookie, if any, is appended to the session cookie in the same header.
    h.find("Cookie")->second += c.cookie;
    h.emplace("Accept-Language", c.accept);
    // An empty addr gives the parameter error in the page's language.
    auto error = console_->Client().Get("/crontab/task/list?addr=", h);
    EXPECT_NE(error->body.find(c.error), std::string::npos) << error->body;
    auto confirm = console_->Client().Get("/crontab/task/stop?taskId=5&addr=" + q(), h);
    EXPECT_NE(confirm->body.find(c.question), std::string::npos) << confirm->body;
    EXPECT_NE(console_->Client().Get("/readme", h)->body.find(c.help), std::string::npos);
  }
}

TEST_F(PagesTest, TheLanguageSwitchSetsTheCookieAndGoesBack) {
  // back is followed only when it is a path of the console. A protocol-relative path, a backslash
  // path, an absolute URL or a path holding CR LF sends the browser to "/". An unknown lang sets
  // no cookie but still redirects, and with no back at all the target is "/".
  struct Case {
    const char* body;
    const char* cookie;  // the Set-Cookie header's start, empty for none
    const char* location;
  } cases[] = {
      {"lang=zh&back=/crontab/task/list?addr=a%26b", "lang=zh; Path=/",
       "/crontab/task/list?addr=a&b"},
      {"lang=en&back=/", "lang=en; Path=/", "/"},
      {"lang=fr&back=/readme", "", "/readme"},
      {"lang=zh&back=//evil.example/", "lang=zh; Path=/", "/"},
      {"lang=zh&back=/%5Cevil.example/", "lang=zh; Path=/", "/"},
      {"lang=zh&back=https://evil.example/", "lang=zh; Path=/", "/"},
      {"lang=zh&back=/x%0d%0aSet-Cookie:%20a=1", "lang=zh; Path=/", "/"},
      {"lang=zh", "lang=zh; Path=/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Without a session: the login page has the switch too.
    auto res = console_->Client().Post("/language", c.body, "application/x-www-form-urlencoded");
    // These posts carry no session, since the login page offers the switch too.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), c.location);
    EXPECT_EQ(res->get_header_value("Set-Cookie").substr(0, std::string(c.cookie).size()),
              c.cookie);
    // The header is present exactly when the case expects a cookie.
    EXPECT_EQ(res->has_header("Set-Cookie"), *c.cookie != 0);
  }
  // A post marked cross-site is refused with 403 and sets no cookie, the same check as the other
  // writes.
  auto forged = console_->Client().Post("/language", {{"Sec-Fetch-Site", "cross-site"}},
                                        "lang=zh&back=/", "application/x-www-form-urlencoded");
  EXPECT_EQ(forged->status, 403);
  EXPECT_FALSE(forged->has_header("Set-Cookie"));
}

}  // namespace
}  // namespace halyard::server::handle
