#include "libs/mailer/mailer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "libs/log.h"
#include "libs/mailer/test_peer.h"

namespace halyard::mailer {
namespace {

using namespace std::chrono_literals;
using ::halyard::mailer::mailtest::PeerScript;
using ::halyard::mailer::mailtest::ScriptedPeer;
using ::halyard::mailer::mailtest::Step;
using ::halyard::mailer::mailtest::Then;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A server that accepts a mail for `recipients` recipients.
PeerScript acceptingScript(int recipients) {
  PeerScript script;
  script.steps = {{"250-mx.test\r\n250 8BITMIME"}, {"250 ok"}};
  for (int i = 0; i < recipients; ++i) script.steps.push_back({"250 ok"});
  script.steps.push_back({"354 go", Then::kReadData});
  script.steps.push_back({"221 bye"});
  return script;
}

SmtpOptions fastOptions() {
  SmtpOptions options;
  options.connect_timeout = 1s;
  options.io_timeout = 30s;
  return options;
}

Outbox::ConfigSource fixedConfig(const std::string& host) {
  Mailer config;
  config.Host = host;
  config.From = "Halyard <noreply@test>";
  auto shared = std::make_shared<const Mailer>(config);
  return [shared] { return shared; };
}

// Waits until the log holds `count` messages with `text`.
bool awaitLog(const log::Capture& capture, std::string_view text, int count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (capture.Count(text) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The only test that uses the process-wide mailer.
TEST(MailerTest, SendMailGoesThroughTheStartedMailer) {
  log::Capture capture;
  EXPECT_EQ(SendMail({"a@test"}, "s", "c").message(), "update mail config must restart service");

  const DeliveryCounts before = Deliveries();
  ScriptedPeer peer(acceptingScript(2));
  Mailer config;
  config.QueueLength = 100;
  config.Host = peer.host();
  config.From = "Halyard <noreply@test>";
  config.HookMode = true;
  InitMailer(config, fastOptions());
  ASSERT_EQ(SendMail({"a@test", "b@test"}, "subject", "<p>hi</p>"), Status::OK());
  // HookMode: the delivery attempt has ended when SendMail returns.
  EXPECT_THAT(peer.received().lines,
              ElementsAre("EHLO localhost", "MAIL FROM:<noreply@test>", "RCPT TO:<a@test>",
                          "RCPT TO:<b@test>", "DATA", "QUIT"));
  EXPECT_THAT(peer.received().data, HasSubstr("\r\nTo: a@test, b@test\r\n"));
  // The body, outside text, stays on the line that announces it.
  EXPECT_TRUE(capture.Contains("QueueLength (0) NewMessage (htmlBody) \\n<p>hi</p>"));
  EXPECT_TRUE(capture.Contains("New e-mail sending request [a@test b@test]: "));
  EXPECT_TRUE(capture.Contains("E-mails sent [a@test b@test]: "));

  // Calling it again replaces the settings; the one worker delivers with the new ones.
  ScriptedPeer second(acceptingScript(1));
  config.Host = second.host();
  InitMailer(config);
  ASSERT_EQ(SendMail({"c@test"}, "subject", "body"), Status::OK());
  EXPECT_EQ(second.received().connections, 1);
  EXPECT_EQ(peer.received().connections, 1);
  EXPECT_EQ(Deliveries().sent, before.sent + 2);
  EXPECT_EQ(Deliveries().failed, before.failed);

  InitMailer(std::nullopt);
  EXPECT_EQ(SendMail({"a@test"}, "s", "c").message(), "update mail config must restart service");
}

TEST(MailerTest, ChineseSubjectAndBodyArriveIntact) {
  ScriptedPeer peer(acceptingScript(1));
  Outbox outbox(1, fixedConfig(peer.host()), fastOptions());
  outbox.Send(NewMessageFrom({"ops@test"}, "运维 <noreply@test>", "测试邮件", "测试邮件请勿回复！"),
              Confirm::kWait);
  const std::string data = peer.received().data;
  const size_t split = data.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << data;
  std::string headers = data.substr(0, split);
  EXPECT_THAT(headers, HasSubstr("MIME-Version: 1.0\r\n"));
  EXPECT_THAT(headers, HasSubstr("Content-Type: text/html; charset=UTF-8\r\n"));
  EXPECT_THAT(headers, HasSubstr("Content-Transfer-Encoding: quoted-printable"));
  EXPECT_THAT(headers, HasSubstr("\r\nDate: "));
  EXPECT_THAT(headers, HasSubstr("\r\nTo: ops@test\r\n"));
  for (const std::string_view ascii : {"\xE6", "\xE8"})
    EXPECT_EQ(headers.find(ascii), std::string::npos);
  const size_t subject = headers.find("\r\nSubject: ");
  ASSERT_NE(subject, std::string::npos);
  size_t end = subject + 2;
  while ((end = headers.find("\r\n", end)) != std::string::npos && headers[end + 2] == ' ') {
    end += 2;
  }
  EXPECT_EQ(mailtest::DecodeQWords(headers.substr(subject, end - subject)), "测试邮件");
  EXPECT_EQ(mailtest::DecodeQWords(headers.substr(headers.find("\r\nFrom: "))).substr(0, 6),
            "运维");
  EXPECT_EQ(mailtest::DecodeQuotedPrintable(data.substr(split + 4)), "测试邮件请勿回复！\r\n");
}

TEST(MailerTest, LineBreakInRecipientOrSubjectIsNeverSent) {
  const struct {
    const char* what;
    std::vector<std::string> to;
    std::string subject;
  } cases[] = {
      {"recipient", {"a@test\r\nRCPT TO:<evil@test>"}, "subject"},
      {"second recipient", {"a@test", "b@test\nDATA"}, "subject"},
      {"subject", {"a@test"}, "hi\r\nBcc: evil@test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture capture;
    ScriptedPeer peer(acceptingScript(1));
    const DeliveryCounts before = Deliveries();
    {
      Outbox outbox(1, fixedConfig(peer.host()), fastOptions());
      outbox.Send(NewMessageFrom(c.to, "noreply@test", c.subject, "body"), Confirm::kWait);
    }
    EXPECT_EQ(peer.received().connections, 0);
    EXPECT_EQ(Deliveries().failed, before.failed + 1);
    EXPECT_EQ(Deliveries().sent, before.sent);
    EXPECT_EQ(capture.Count("Fail to send emails ["), 1);
    EXPECT_TRUE(capture.Contains(": line break in "));
    for (const std::string& message : capture.Messages()) {
      if (message.starts_with("QueueLength")) continue;  // the body is logged on lines of its own
      EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    }
  }
}

TEST(MailerTest, FullQueueMakesTheNextProducerWait) {
  constexpr size_t kCapacity = 3;
  log::Capture capture;
  ScriptedPeer peer(PeerScript{.greeting = ""});  // every session stalls until released
  Outbox outbox(kCapacity, fixedConfig(peer.host()), fastOptions());
  auto message = [] { return NewMessageFrom({"a@test"}, "noreply@test", "s", "b"); };

  outbox.Send(message(), Confirm::kDetach);
  ASSERT_TRUE(peer.WaitForConnections(1, 10s));  // the worker is stuck in that delivery

  auto fill = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < kCapacity; ++i) outbox.Send(message(), Confirm::kDetach);
  });
  ASSERT_EQ(fill.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outbox.Waiting(), kCapacity);

  std::atomic<bool> returned{false};
  std::thread next([&] {
    outbox.Send(message(), Confirm::kDetach);
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(peer.received().connections, 1);

  peer.ReleaseStall();
  next.join();
  EXPECT_TRUE(awaitLog(capture,
                       "Fail to send emails [a@test]:  - could not send email: "
                       "NewClient: EOF",
                       kCapacity + 2));
  EXPECT_EQ(peer.received().connections, static_cast<int>(kCapacity) + 2);
}

}  // namespace
}  // namespace halyard::mailer
