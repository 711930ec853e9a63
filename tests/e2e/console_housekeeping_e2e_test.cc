// The console's housekeeping pages as a running program: the configuration page and its
// secrets, reloading server.ini, sessions across logout and restarts, a node's runtime figures,
// pages for a node that is down, and the diagnostic routes below /debug.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "libs/rpc/rpc.h"
#include "model/records.h"
#include "proto/call.h"
#include "proto/messages.h"

namespace halyard::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ConsoleHousekeeping : public ConsoleTest {};

// With no nodes started, the test expects /debug/stat to report a non-empty ServerStartTime, all
// three totals at 0 and all six maps empty, and to hold nothing else.
TEST_F(ConsoleHousekeeping, DebugRoutesOfAFreshConsole) {
  StartAll(0);
  Page stat = console().Get("/debug/stat");
  ASSERT_EQ(stat.status, 200);
  EXPECT_THAT(stat.content_type, HasSubstr("application/json"));
  // The third argument, false, makes parse return a discarded value instead of throwing on bad
  // JSON, so the is_object check below fails and prints the raw body.
  nlohmann::json report = nlohmann::json::parse(stat.body, nullptr, false);
  ASSERT_TRUE(report.is_object()) << stat.body;
  EXPECT_FALSE(report["ServerStartTime"].get<std::string>().empty());
  for (const char* total : {"TotalRequestCount", "TotalConcurrentCount", "TotalErrorCount"}) {
    EXPECT_EQ(report[total], 0) << total;
  }
  for (const char* map : {"IntervalRequestData", "DetailRequestUrlData", "IntervalErrorData",
                          "DetailErrorPageData", "DetailErrorData", "DetailHttpCodeData"}) {
    EXPECT_EQ(report[map], nlohmann::json::object()) << map;
  }
  // The expected key count is 1 start time + 3 totals + 6 maps = 10, so any added or missing field
  // fails here.
  EXPECT_EQ(report.size(), 10u);

  // Each case pairs a target with the status expected while logged in; an unknown profile name
  // under /debug/pprof/ expects 404.
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/debug/stat", 200},          {"/debug/pprof/", 200},     {"/debug/pprof/cmdline", 200},
      {"/debug/pprof/threads", 200}, {"/debug/pprof/heap", 200}, {"/debug/pprof/nothing", 404},
      {"/debug/freemem", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(console().Get(c.target).status, c.status);
  }
  // The freemem route answers this request with an empty body.
  Page freed = console().Act("/debug/freemem");
  EXPECT_EQ(freed.body, "");

  // Without the login cookie every case, the 404 one included, expects a 302 to /login, so the
  // login check must come before the route lookup.
  console().ForgetLogin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Page page = console().Get(c.target);
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.location, "/login");
  }
}

TEST_F(ConsoleHousekeeping, ConfigurationPageShowsThreeGroupsAndNoSecret) {
  // A value that appears nowhere else, so a match in the page or the log can only come from this
  // setting.
  const std::string mail_secret = "e2e-mail-password";
  const std::string mailer =
      "[mailer]\nenabled = true\nhost = 127.0.0.1:1\n"
      "from = halyard@example.com\nuser = mailer-user\npasswd = " +
      mail_secret + "\n";
  StartAll(0, mailer);
  Page page = console().Get("/viewConfig");
  ASSERT_EQ(page.status, 200);
  // Each group is looked for by its data-group attribute, not by the bare name, which could match
  // elsewhere in the page.
  for (const char* group : {"app", "jwt", "mailer"}) {
    EXPECT_THAT(page.body, HasSubstr("data-group=\"" + std::string(group) + "\"")) << group;
  }
  for (const char* key : {"token_cookie_name", "expires", "token_cookie_maxage", "mailer-user"}) {
    EXPECT_THAT(page.body, HasSubstr(key));
  }
  // The three fixture secrets and the mailer password are checked in both the rendered page and
  // the console's log.
  for (const std::string& secret :
       {std::string(kPasswd), std::string(kSigningKey), std::string(kRpcSecret), mail_secret}) {
    EXPECT_THAT(page.body, Not(HasSubstr(secret))) << secret;
    EXPECT_THAT(console().Log(), Not(HasSubstr(secret))) << secret;
  }
}

TEST_F(ConsoleHousekeeping, ReloadTakesTheNewUserAndAnUnreadableFileKeepsTheOldSettings) {
  StartAll(0);
  std::string ini = console().Ini();
  // The header "[app]\n" is 6 characters long, so the replacement keeps it and adds app_user on
  // the next line; without that header, find returns npos and replace throws.
  ini.replace(ini.find("[app]\n"), 6, "[app]\napp_user = operator\n");
  // The temporary ofstream is flushed and closed at the end of this statement, so the file is
  // complete before the reload request.
  std::ofstream(console().IniPath()) << ini;

  Page reload = console().Act("/reloadConfig");
  EXPECT_EQ(reload.status, 302);
  EXPECT_EQ(reload.location, "/");
  // The new name ends the sessions opened before it; the next login needs the new name.
  EXPECT_EQ(console().Get("/viewConfig").location, "/login");
  // The old user name no longer logs in once the reload has taken the new one.
  EXPECT_FALSE(console().Login("admin"));
  ASSERT_TRUE(console().Login("operator"));
  EXPECT_THAT(console().Get("/viewConfig").body, HasSubstr("operator"));

  // A directory where server.ini was can't be read.
  fs::remove(console().IniPath());
  // A directory at the ini path makes the reload's read fail while the settings already loaded
  // stay in force.
  fs::create_directory(console().IniPath());
  Page failed = console().Act("/reloadConfig");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body, HasSubstr("Service unavailable"));
  // Login as operator still working, and admin still failing, shows that the failed reload kept
  // the settings from the first reload.
  EXPECT_TRUE(console().Login("operator"));
  EXPECT_FALSE(console().Login("admin"));
  EXPECT_EQ(console().Get("/viewConfig").status, 200);
}

TEST_F(ConsoleHousekeeping, SessionsEndAtLogoutOutliveARestartAndEndWithANewPassword) {
  StartAll(0);
  // The fixture keeps its cookie whatever the answer sets: a copy kept after the logout.
  EXPECT_EQ(console().Act("/logout").location, "/login");
  // The fixture still sends the old cookie, so this redirect shows that the logout ended the
  // session on the console's side.
  EXPECT_EQ(console().Get("/viewConfig").location, "/login");

  ASSERT_TRUE(console().Login());
  ASSERT_TRUE(console().Restart()) << console().Log();
  // The cookie from before the restart still opens a page, so the session must be kept across the
  // restart.
  EXPECT_EQ(console().Get("/viewConfig").status, 200) << "the session outlives the restart";

  std::string ini = console().Ini();
  // Only the first occurrence of kPasswd is replaced: the console password in the ini.
  ini.replace(ini.find(kPasswd), std::string(kPasswd).size(), "a-new-console-password");
  std::ofstream(console().IniPath()) << ini;
  ASSERT_TRUE(console().Restart()) << console().Log();
  EXPECT_EQ(console().Get("/viewConfig").location, "/login");
  // The log names how many sessions ended and why; here it is the one session opened before the
  // restart.
  EXPECT_THAT(console().Log(),
              HasSubstr("sessions: 1 ended: the console's user, password or signing key changed"));
  // Login() with its defaults uses the old password, which the restarted console must refuse.
  EXPECT_FALSE(console().Login());
  EXPECT_TRUE(console().Login("admin", "a-new-console-password"));
  EXPECT_EQ(console().Get("/viewConfig").status, 200);
  // A failed login is logged with the client address and the user name, but never with the
  // password tried.
  EXPECT_THAT(console().Log(), HasSubstr("login failed from 127.0.0.1 for user \"admin\""));
  EXPECT_THAT(console().Log(), Not(HasSubstr(kPasswd)));
}

TEST_F(ConsoleHousekeeping, RuntimeFiguresOfANodeAndPagesForANodeThatIsDown) {
  // One node is started; node(0) is the one whose pages are exercised.
  StartAll(1);
  const std::string addr = node(0).Addr();
  // The address is form-escaped because it goes into query strings below.
  const std::string a = "addr=" + FormEscape(addr);
  Page info = console().Get("/runtime/info?" + a);
  ASSERT_EQ(info.status, 200);
  EXPECT_THAT(
      info.body,
      HasSubstr("<tr data-key=\"running\"><th scope=\"row\">Running commands</th><td>0</td>"));
  EXPECT_THAT(info.body, HasSubstr(addr));

  EXPECT_EQ(node(0).Stop(), 1);
  // The node's registration, as it would send it once it is back: State 1 again.
  rpc::Pool pool({.secret = kRpcSecret, .identity = std::string(rpc::kToConsole)});
  // Each call puts the stopped node back at State 1 in the console's records, so every case starts
  // with the console taking the node to be up; the reply is not inspected.
  auto registerAgain = [&] {
    model::Client row;
    row.State = 1;
    row.Addr = addr;
    proto::MailArgs reply;
    return proto::Call(pool, console().RpcAddr(), "Logic.Register", row, &reply).ok();
  };

  struct Case {
    std::string target;
    std::string script;  // non-empty: a script request
    int status;
    std::string expected;  // in the body, or the redirect's location for a 302
  } cases[] = {
      {"/runtime/info?" + a, "", 200, "id=\"error-message\""},
      {"/crontab/task/list?" + a, "", 200, "id=\"error-message\""},
      {"/crontab/task/list?" + a, "XMLHttpRequest", 200, R"({"code":-1})"},
      {"/crontab/task/quickStart?" + a + "&taskId=1", "", 200, "id=\"error-message\""},
      {"/crontab/task/start?" + a + "&taskId=1", "", 200, "Invalid parameters"},
      {"/crontab/task/stop?" + a + "&taskId=1", "", 200, "id=\"error-message\""},
      {"/crontab/task/log?" + a + "&taskId=1", "", 200, "id=\"error-message\""},
      {"/daemon/task/action?action=stop&" + a + "&taskId=1", "", 200, "id=\"error-message\""},
      {"/daemon/task/log?" + a + "&taskId=1", "", 200, "id=\"error-message\""},
  };
  // Each case expects the console to try the down node, answer with an error page or, for a script
  // request, a JSON code of -1, and then mark the node as state 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.script);
    ASSERT_TRUE(registerAgain());
    ASSERT_EQ(console().Client(addr)->state, 1);
    auto started = std::chrono::steady_clock::now();
    // A non-empty script field sends the request as a script (JSON) request; otherwise the page is
    // opened as a browser would.
    Page page = c.script.empty() ? console().Open(c.target) : console().GetJson(c.target);
    // Under 10 s means the failed connection is reported as it happens, not after a long wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // no wait for a time-out
    EXPECT_EQ(page.status, c.status);
    // For a 302 the expected string is compared with the Location header; otherwise it must appear
    // in the body.
    if (c.status == 302) {
      EXPECT_EQ(page.location, c.expected);
    } else {
      EXPECT_THAT(page.body, HasSubstr(c.expected));
    }
    EXPECT_EQ(console().Client(addr)->state, 0);
  }
  ASSERT_TRUE(registerAgain());
  // The daemon list is asked for by POST with the address as a form field, and answers JSON with
  // code -1 and a non-empty message.
  Page list = console().Post("/daemon/task/list", {{"addr", addr}});
  nlohmann::json answer = nlohmann::json::parse(list.body, nullptr, false);
  EXPECT_EQ(answer["code"], -1);
  EXPECT_FALSE(answer["msg"].get<std::string>().empty());
  EXPECT_EQ(console().Client(addr)->state, 0);
}

}  // namespace
}  // namespace halyard::e2e
