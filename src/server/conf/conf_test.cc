/*
 * Tests how the console's settings are loaded, checked, published and shown. Most tests write a
 * temporary server.ini with writeIni, call Reload and read the published snapshots through
 * AppService, JwtService and MailService. The TLS and range tests parse text with IniFile::Parse
 * and call the Load functions directly, so they publish nothing. The records are process-wide:
 * each Reload replaces what earlier cases published, and the first successful Reload of the
 * process fixes ServerStartTime and the TLS files for every later test.
 */
#include "server/conf/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace halyard::server::conf {
namespace {

std::string writeIni(const std::string& text) {
  // mkstemp fills in the XXXXXX of this buffer and creates the file. The descriptor is closed at
  // once and the file is rewritten through ofstream, so the returned path names a file that holds
  // exactly `text`.
  char path[] = "/tmp/server_ini_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << text;
  return path;
}

// The smallest file Reload accepts: loading fails when app_passwd or signing_key is missing or
// empty, so every other test starts from these two lines.
const char kMinimal[] = "[app]\napp_passwd = s3cret\n[jwt]\nsigning_key = k3y\n";

TEST(ConfTest, SettingsFromFile) {
  struct Case {
    const char* what;
    std::string ini;
    std::function<void(const App&, const Jwt&, const Mailer&)> check;
  } cases[] = {
      {"a minimal file takes every default", kMinimal,
       [](const App& a, const Jwt& j, const Mailer& m) {
         // Every later line of this case checks a built-in default, because kMinimal sets nothing
         // besides the password and the signing key.
         EXPECT_EQ(a.HttpListenAddr, "0.0.0.0:20000");
         EXPECT_EQ(a.RpcListenAddr, ":20003");
         EXPECT_EQ(a.User, "admin");
         EXPECT_EQ(a.StaticDir, "/static");
         EXPECT_EQ(a.DataFile, "data.json");
         EXPECT_EQ(a.TplDir, "template");
         EXPECT_EQ(a.TplExt, ".html");
         EXPECT_FALSE(a.Debug);
         EXPECT_EQ(a.MetricsToken, "") << "metrics are off unless a token is set";
         EXPECT_TRUE(a.TrustedProxies.empty()) << "no proxy is trusted unless named";
         // With no allow_commands key, the list falls back to these six commands, in this order.
         EXPECT_EQ(a.AllowCommands,
                   (std::vector<std::string>{"php", "python", "node", "curl", "wget", "lua"}));
         EXPECT_EQ(j.TokenCookieName, "access_token");
         // 30 * 86400 = 2592000 seconds, the default that the "unreadable integer" case below also
         // expects.
         EXPECT_EQ(j.TokenExpires, 30 * 86400) << "a remembered login lasts 30 days";
         EXPECT_EQ(j.TokenCookieMaxAge, 3000);
         EXPECT_FALSE(m.Enabled);
       }},
      {"yes turns debug on", std::string(kMinimal) + "[app]\ndebug = yes\n",
       [](const App& a, const Jwt&, const Mailer&) { EXPECT_TRUE(a.Debug); }},
      {"maybe is unreadable and gives false", std::string(kMinimal) + "[app]\ndebug = maybe\n",
       [](const App& a, const Jwt&, const Mailer&) { EXPECT_FALSE(a.Debug); }},
      {"allow_commands pieces are not trimmed",
       std::string(kMinimal) + "[app]\nallow_commands = php, node\n",
       [](const App& a, const Jwt&, const Mailer&) {
         // "php, node" is split only at the comma, so the second piece keeps its leading space. A
         // command written that way is " node", not "node".
         EXPECT_EQ(a.AllowCommands, (std::vector<std::string>{"php", " node"}));
       }},
      {"trusted_proxies are trimmed and canonical, empty pieces skipped",
       std::string(kMinimal) + "[app]\ntrusted_proxies = 10.0.0.1, ,::FFFF:10.0.0.2,[::1]\n",
       [](const App& a, const Jwt&, const Mailer&) {
         EXPECT_EQ(a.TrustedProxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "::1"}));
       }},
      {"an unreadable integer takes the default", std::string(kMinimal) + "[jwt]\nexpires = 12x\n",
       [](const App&, const Jwt& j, const Mailer&) { EXPECT_EQ(j.TokenExpires, 2592000); }},
      {"a disabled mailer reads nothing else",
       std::string(kMinimal) + "[mailer]\nenabled = false\nhost = smtp:25\nuser = u@x.org\n",
       [](const App&, const Jwt&, const Mailer& m) {
         // The file sets host and user, but with enabled = false none of them is read, so Host
         // stays empty and QueueLength stays 0.
         EXPECT_FALSE(m.Enabled);
         EXPECT_EQ(m.Host, "");
         EXPECT_EQ(m.QueueLength, 0);
       }},
      {"from defaults to the mail user",
       std::string(kMinimal) + "[mailer]\nenabled = on\nuser = ops@example.com\n",
       [](const App&, const Jwt&, const Mailer& m) {
         EXPECT_TRUE(m.Enabled);
         EXPECT_EQ(m.From, "ops@example.com");
         EXPECT_EQ(m.FromEmail, "ops@example.com");
         // Enabling mail without send_buffer_len or subject_prefix gives a queue of 100 and this
         // prefix; with mail disabled the queue length is 0 instead.
         EXPECT_EQ(m.QueueLength, 100);
         EXPECT_EQ(m.SubjectPrefix, "[halyard] ");
       }},
      {"a display name keeps the bare address apart",
       std::string(kMinimal) + "[mailer]\nenabled = 1\nfrom = Ops Team <ops@example.com>\n",
       [](const App&, const Jwt&, const Mailer& m) {
         // From keeps the display name as written, while FromEmail holds only what BareAddress
         // extracts.
         EXPECT_EQ(m.From, "Ops Team <ops@example.com>");
         EXPECT_EQ(m.FromEmail, "ops@example.com");
       }},
  };
  // Each case appends its lines to kMinimal, where a repeated [app], [jwt] or [mailer] header adds
  // to that section. The case's file is published with Reload and checked, then removed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = writeIni(c.ini);
    ASSERT_TRUE(Reload(path).ok()) << Reload(path).message();
    c.check(*AppService(), *JwtService(), *MailService());
    std::remove(path.c_str());
  }
}

// The first Reload publishes app_user = first. Each failing case below must leave that record, and
// the disabled mailer, in force.
TEST(ConfTest, ReloadFailuresKeepTheRecordsInForce) {
  std::string good = writeIni(std::string(kMinimal) + "[app]\napp_user = first\n");
  ASSERT_TRUE(Reload(good).ok());
  // Taken after the good Reload, so the last assertion can show that a later successful reload
  // does not move it.
  auto start = AppService()->ServerStartTime;
  struct Case {
    const char* what;
    std::string ini;  // empty: the file is missing
    std::string error;
  } cases[] = {
      {"missing file", "", "open"},
      {"no password", "[app]\napp_user = second\n[jwt]\nsigning_key = k\n", "app_passwd"},
      {"no signing key", "[app]\napp_passwd = p\napp_user = second\n", "signing_key"},
      {"a trusted proxy that is not an address",
       std::string(kMinimal) + "[app]\napp_user = second\ntrusted_proxies = 10.0.0.1,proxy\n",
       "[app] trusted_proxies: proxy is not an IP address"},
      {"enabled mailer with a bad from",
       std::string(kMinimal) +
           "[app]\napp_user = second\n[mailer]\nenabled = true\nfrom = nobody\n",
       "Invalid mailer.FROM (nobody): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty ini stands for a missing file. This path cannot be opened, and the expected error
    // only needs to contain "open".
    std::string path = c.ini.empty() ? "/nonexistent/server.ini" : writeIni(c.ini);
    Status s = Reload(path);
    ASSERT_FALSE(s.ok());
    // Errors are matched as substrings, because the message also names the file or, for the from
    // address, carries the parser's reason.
    EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
    // Every bad file sets app_user = second, so seeing "first" here proves that the failed Reload
    // published none of the three records.
    EXPECT_EQ(AppService()->User, "first");
    EXPECT_FALSE(MailService()->Enabled);
  }
  std::string changed = writeIni(std::string(kMinimal) + "[app]\napp_user = third\n");
  ASSERT_TRUE(Reload(changed).ok());
  EXPECT_EQ(AppService()->User, "third");
  EXPECT_EQ(AppService()->ServerStartTime, start) << "reloads keep the start time";
}

// Runs LoadAppService alone, with no Reload, so these cases neither depend on nor change the
// process-wide TLS files that the first Reload fixed.
TEST(ConfTest, TlsFilesAndHeadDeadline) {
  struct Case {
    const char* what;
    std::string app;    // lines of [app] after the password
    std::string error;  // empty: accepted
    std::string cert;
    std::string key;
    int64_t head_timeout = 10;
  } cases[] = {
      {"neither file: plain HTTP", "", "", "", "", 10},
      {"both files", "tls_cert_file = c.pem\ntls_key_file = k.pem\n", "", "c.pem", "k.pem", 10},
      {"a certificate without a key", "tls_cert_file = c.pem\n",
       "[app] tls_cert_file is set but tls_key_file is missing or empty"},
      {"a key without a certificate", "tls_key_file = k.pem\n",
       "[app] tls_key_file is set but tls_cert_file is missing or empty"},
      {"an empty key counts as missing", "tls_cert_file = c.pem\ntls_key_file =\n",
       "[app] tls_cert_file is set but tls_key_file is missing or empty"},
      {"the shortest head deadline", "http_head_timeout = 1\n", "", "", "", 1},
      {"the longest head deadline", "http_head_timeout = 300\n", "", "", "", 300},
      {"an unreadable deadline takes the default", "http_head_timeout = 5s\n", "", "", "", 10},
      {"no deadline at all", "http_head_timeout = 0\n",
       "[app] http_head_timeout: 0 is not between 1 and 300 seconds"},
      {"a deadline too long", "http_head_timeout = 301\n",
       "[app] http_head_timeout: 301 is not between 1 and 300 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The password line comes first because LoadAppService fails without it. Each case's lines
    // then decide the result alone.
    Result<IniFile> file = IniFile::Parse("[app]\napp_passwd = p\n" + c.app);
    ASSERT_TRUE(file.ok());
    Result<App> app = LoadAppService(*file);
    if (!c.error.empty()) {
      ASSERT_FALSE(app.ok());
      // For failures the whole message is compared, so the wording of each error is part of what
      // this test fixes.
      EXPECT_EQ(app.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(app.ok()) << app.status().message();
    EXPECT_EQ(app->TlsCertFile, c.cert);
    EXPECT_EQ(app->TlsKeyFile, c.key);
    // head_timeout defaults to 10 in Case, so the error cases that leave it out still build.
    EXPECT_EQ(app->HttpHeadTimeout, c.head_timeout);
  }
}

// The mail queue is allocated whole at start, and a login's end is now + expires: numbers
// beyond these ranges would exhaust memory or overflow, so they stop the start or the reload.
TEST(ConfTest, QueueLengthAndExpiresHaveRanges) {
  struct Case {
    const char* what;
    std::string ini;
    std::string error;  // empty: accepted
  } cases[] = {
      {"an empty queue", "[mailer]\nsend_buffer_len = 0\n", ""},
      {"the longest queue", "[mailer]\nsend_buffer_len = 10000\n", ""},
      {"a negative queue", "[mailer]\nsend_buffer_len = -1\n",
       "[mailer] send_buffer_len: -1 is not between 0 and 10000"},
      {"a queue too long to allocate", "[mailer]\nsend_buffer_len = 100000000\n",
       "[mailer] send_buffer_len: 100000000 is not between 0 and 10000"},
      {"a queue beyond int", "[mailer]\nsend_buffer_len = 4294967297\n",
       "[mailer] send_buffer_len: 4294967297 is not between 0 and 10000"},
      {"the shortest login", "[jwt]\nexpires = 1\n", ""},
      {"a ten-year login", "[jwt]\nexpires = 315360000\n", ""},
      {"a login that has ended at once", "[jwt]\nexpires = 0\n",
       "[jwt] expires: 0 is not between 1 and 315360000 seconds"},
      {"a login whose end overflows", "[jwt]\nexpires = 9223372036854775807\n",
       "[jwt] expires: 9223372036854775807 is not between 1 and 315360000 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Mail is enabled with a valid user so that send_buffer_len is read at all, and a signing key
    // is present so the jwt record can fail only on expires.
    Result<IniFile> file = IniFile::Parse(
        "[mailer]\nenabled = on\nuser = ops@example.com\n[jwt]\nsigning_key = k\n" + c.ini);
    ASSERT_TRUE(file.ok());
    Result<Mailer> mailer = LoadMailService(*file);
    Result<Jwt> jwt = LoadJwtService(*file);
    // A mailer error is reported first; when the mailer loads, the jwt status decides. Every case
    // can therefore be checked through one message.
    const Status status = !mailer.ok() ? mailer.status() : jwt.status();
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.message();
    } else {
      // 4294967297 is 2^32 + 1, which cut to 32 bits would read as 1 and pass.
      // 9223372036854775807, the largest int64_t, would overflow now + expires. Both must be
      // refused with the full value named.
      EXPECT_EQ(status.message(), c.error);
    }
  }
}

TEST(ConfTest, ReloadKeepsTheTlsFilesTheListenerWasSetUpWith) {
  std::string plain = writeIni(kMinimal);
  ASSERT_TRUE(Reload(plain).ok());
  // By now an earlier Reload in the process has fixed the TLS files. Whatever they were, the files
  // named in with_tls must not replace them.
  const std::string first_cert = AppService()->TlsCertFile;
  std::string with_tls =
      writeIni(std::string(kMinimal) + "[app]\ntls_cert_file = new.pem\ntls_key_file = new.key\n");
  ASSERT_TRUE(Reload(with_tls).ok());
  EXPECT_EQ(AppService()->TlsCertFile, first_cert);
  // CookieLine adds the Secure flag when TlsCertFile is set. If a reload could change this field,
  // the cookie flag would drift from what the listener actually serves.
  EXPECT_NE(AppService()->TlsCertFile, "new.pem") << "the cookie's Secure flag follows it";
  std::remove(plain.c_str());
  std::remove(with_tls.c_str());
}

// The shown value of `section` / `key`, or "(not shown)".
std::string shownValue(const std::string& section, const std::string& key) {
  for (const ShownSection& s : ShownSettings()) {
    if (s.name != section) continue;
    for (const ShownSetting& setting : s.settings) {
      if (setting.key == key) return setting.value;
    }
  }
  return "(not shown)";
}

// Every shown name is the file's own: the value written under that key in server.ini is the
// value shown under it.
TEST(ConfTest, ThePageShowsEachSettingUnderItsKeyInTheFile) {
  struct Case {
    const char* section;
    const char* key;
    const char* written;
    const char* shown;
  } cases[] = {
      {"app", "debug", "yes", "true"},
      {"app", "http_listen_addr", "127.0.0.1:8080", "127.0.0.1:8080"},
      {"app", "static_dir", "/assets", "/assets"},
      {"app", "data_file", "store.json", "store.json"},
      {"app", "listen", "127.0.0.1:7003", "127.0.0.1:7003"},
      {"app", "app_user", "operator", "operator"},
      {"app", "allow_commands", "php,/bin/echo", "php,/bin/echo"},
      {"app", "http_head_timeout", "30", "30"},
      {"app", "trusted_proxies", "10.0.0.5, ::1", "10.0.0.5,::1"},
      {"jwt", "token_cookie_name", "console_login", "console_login"},
      {"jwt", "expires", "600", "600"},
      {"jwt", "token_cookie_maxage", "99", "99"},
      {"mailer", "enabled", "true", "true"},
      {"mailer", "send_buffer_len", "7", "7"},
      {"mailer", "subject_prefix", "[ops]", "[ops]"},
      {"mailer", "host", "smtp.example.com:587", "smtp.example.com:587"},
      {"mailer", "from", "Ops <ops@example.com>", "Ops <ops@example.com>"},
      {"mailer", "user", "ops@example.com", "ops@example.com"},
      {"mailer", "disable_helo", "on", "true"},
      {"mailer", "helo_hostname", "mx.example.com", "mx.example.com"},
      {"mailer", "skip_verify", "1", "true"},
      {"mailer", "use_certificate", "1", "true"},
      {"mailer", "cert_file", "c.pem", "c.pem"},
      {"mailer", "key_file", "k.pem", "k.pem"},
      {"mailer", "use_plain_text", "1", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.key);
    // Mail is enabled with a valid from so that the mailer's keys are read. The case's section is
    // then reopened with its key; for the from row this gives a second from line, and the shown
    // value proves the later line wins.
    std::string ini = std::string(kMinimal) + "[mailer]\nenabled = true\nfrom = a@example.com\n[" +
                      c.section + "]\n" + c.key + " = " + c.written + "\n";
    std::string path = writeIni(ini);
    ASSERT_TRUE(Reload(path).ok());
    EXPECT_EQ(shownValue(c.section, c.key), c.shown);
    std::remove(path.c_str());
  }
  // Counts the rows of the last file reloaded. Each case names a different key, so any extra row
  // would be a setting these cases do not cover.
  size_t shown = 0;
  for (const ShownSection& s : ShownSettings()) shown += s.settings.size();
  // 25 cases plus tls_cert_file and tls_key_file gives 27 rows.
  EXPECT_EQ(shown, std::size(cases) + 2) << "and tls_cert_file and tls_key_file, read at start";
}

TEST(ConfTest, ThePageShowsNoSecret) {
  // Each secret gets a distinct marker, so a failure names exactly which secret leaked into which
  // row.
  std::string path = writeIni(
      "[app]\napp_passwd = APPSECRET\nrpc_secret = RPCSECRET\nmetrics_token = METRICSSECRET\n"
      "[jwt]\nsigning_key = JWTSECRET\n"
      "[mailer]\nenabled = true\nuser = ops@example.com\npasswd = MAILSECRET\n");
  ASSERT_TRUE(Reload(path).ok());
  // Confirms the metrics token was read. Its absence from the page therefore comes from
  // ShownSettings leaving it out, not from the value being ignored.
  EXPECT_EQ(AppService()->MetricsToken, "METRICSSECRET");
  for (const ShownSection& section : ShownSettings()) {
    for (const ShownSetting& setting : section.settings) {
      for (const char* secret :
           {"APPSECRET", "RPCSECRET", "METRICSSECRET", "JWTSECRET", "MAILSECRET"}) {
        // Searched as a substring, so a row that embeds a secret inside a longer value also fails.
        EXPECT_EQ(setting.value.find(secret), std::string::npos) << setting.key;
      }
    }
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace halyard::server::conf
