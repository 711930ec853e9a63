/*
 * Tests the queue end to end against ScriptedPeer, a local SMTP server that replays a PeerScript
 * of replies and records the commands, the message data and its connection count. Most tests build
 * their own Outbox with fixedConfig so they leave the process-wide mailer alone; only the first
 * test calls InitMailer. The delivery counters are process-wide, so each test takes a Deliveries()
 * snapshot first and compares differences. Log lines are checked through log::Capture, and
 * awaitLog polls it where delivery runs on the worker with no caller waiting.
 */
#include "libs/mailer/mailer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
  // Replies in the order the client sends commands. The EHLO reply spans two lines, then come one
  // reply for MAIL FROM and one for each RCPT TO, 354 for DATA (after which the peer reads the
  // message), and 221 for QUIT.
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
  // Created once and captured, so every delivery of the Outbox gets the same settings object.
  auto shared = std::make_shared<const Mailer>(config);
  return [shared] { return shared; };
}

// Waits until the log holds `count` messages with `text`.
bool awaitLog(const log::Capture& capture, std::string_view text, int count) {
  // Polls every 5 ms and gives up after 10 s, returning false so the caller's check reports a
  // timeout instead of hanging.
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
  // Before InitMailer has supplied settings, SendMail refuses without queueing anything.
  EXPECT_EQ(SendMail({"a@test"}, "s", "c").message(), "update mail config must restart service");

  // A snapshot, because other tests also add to the process-wide counters.
  const DeliveryCounts before = Deliveries();
  // Two recipients, so the script holds two RCPT replies.
  ScriptedPeer peer(acceptingScript(2));
  Mailer config;
  config.QueueLength = 100;
  config.Host = peer.host();
  config.From = "Halyard <noreply@test>";
  config.HookMode = true;
  // This first call with settings creates the queue, so fastOptions and a capacity of 100 take
  // effect.
  InitMailer(config, fastOptions());
  ASSERT_EQ(SendMail({"a@test", "b@test"}, "subject", "<p>hi</p>"), Status::OK());
  // HookMode: the delivery attempt has ended when SendMail returns.
  EXPECT_THAT(peer.received().lines,
              ElementsAre("EHLO localhost", "MAIL FROM:<noreply@test>", "RCPT TO:<a@test>",
                          "RCPT TO:<b@test>", "DATA", "QUIT"));
  // Both recipients share one To header, since two is below kRecipientsPerMessage.
  EXPECT_THAT(peer.received().data, HasSubstr("\r\nTo: a@test, b@test\r\n"));
  // The body, outside text, stays on the line that announces it.
  EXPECT_TRUE(capture.Contains("QueueLength (0) NewMessage (htmlBody) \\n<p>hi</p>"));
  // Info is empty for messages built by NewMessage, so the text after the colon is empty.
  EXPECT_TRUE(capture.Contains("New e-mail sending request [a@test b@test]: "));
  EXPECT_TRUE(capture.Contains("E-mails sent [a@test b@test]: "));

  // Calling it again replaces the settings; the one worker delivers with the new ones.
  ScriptedPeer second(acceptingScript(1));
  config.Host = second.host();
  // This call passes default SmtpOptions, but the worker keeps the options it was created with.
  // Only the host changes, and it is read through currentConfig at delivery.
  InitMailer(config);
  ASSERT_EQ(SendMail({"c@test"}, "subject", "body"), Status::OK());
  // One connection each shows that the second mail reached the new host and none went to the old
  // one.
  EXPECT_EQ(second.received().connections, 1);
  EXPECT_EQ(peer.received().connections, 1);
  // Two mails, each below the split threshold, count as two sends.
  EXPECT_EQ(Deliveries().sent, before.sent + 2);
  EXPECT_EQ(Deliveries().failed, before.failed);

  // Clearing the settings makes SendMail refuse again, even though the Outbox and its worker
  // remain.
  InitMailer(std::nullopt);
  EXPECT_EQ(SendMail({"a@test"}, "s", "c").message(), "update mail config must restart service");
}

TEST(MailerTest, ChineseSubjectAndBodyArriveIntact) {
  ScriptedPeer peer(acceptingScript(1));
  // With capacity 1 and kWait, Send returns only after the peer has the data.
  Outbox outbox(1, fixedConfig(peer.host()), fastOptions());
  ASSERT_EQ(outbox.Send(NewMessageFrom({"ops@test"}, "运维 <noreply@test>", "测试邮件",
                                       "测试邮件请勿回复！"),
                        Confirm::kWait),
            Status::OK());
  const std::string data = peer.received().data;
  // The first blank line separates the headers from the body.
  const size_t split = data.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << data;
  std::string headers = data.substr(0, split);
  EXPECT_THAT(headers, HasSubstr("MIME-Version: 1.0\r\n"));
  EXPECT_THAT(headers, HasSubstr("Content-Type: text/html; charset=UTF-8\r\n"));
  EXPECT_THAT(headers, HasSubstr("Content-Transfer-Encoding: quoted-printable"));
  EXPECT_THAT(headers, HasSubstr("\r\nDate: "));
  EXPECT_THAT(headers, HasSubstr("\r\nTo: ops@test\r\n"));
  // These raw non-ASCII bytes must not appear among the headers: the Chinese name and subject go
  // out only as Q-encoded words.
  for (const std::string_view ascii : {"\xE6", "\xE8"})
    EXPECT_EQ(headers.find(ascii), std::string::npos);
  const size_t subject = headers.find("\r\nSubject: ");
  ASSERT_NE(subject, std::string::npos);
  size_t end = subject + 2;
  // The Subject may be folded. The search starts past its leading CRLF, skips each CRLF followed
  // by a space, and stops at the first CRLF that starts another field.
  while ((end = headers.find("\r\n", end)) != std::string::npos && headers[end + 2] == ' ') {
    end += 2;
  }
  EXPECT_EQ(mailtest::DecodeQWords(headers.substr(subject, end - subject)), "测试邮件");
  // Six bytes: the two characters of the name, three bytes each in UTF-8.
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
      // The Outbox is destroyed at the end of the block, which joins the worker before the counts
      // and the log are checked.
      Outbox outbox(1, fixedConfig(peer.host()), fastOptions());
      // Send still succeeds: the mail is queued, and the refusal happens when the worker renders
      // it, within the kWait.
      ASSERT_EQ(
          outbox.Send(NewMessageFrom(c.to, "noreply@test", c.subject, "body"), Confirm::kWait),
          Status::OK());
    }
    // Render refuses before send is called, so the server never gets a connection.
    EXPECT_EQ(peer.received().connections, 0);
    EXPECT_EQ(Deliveries().failed, before.failed + 1);
    EXPECT_EQ(Deliveries().sent, before.sent);
    EXPECT_EQ(capture.Count("Fail to send emails ["), 1);
    EXPECT_TRUE(capture.Contains(": line break in "));
    for (const std::string& message : capture.Messages()) {
      if (message.starts_with("QueueLength")) continue;  // the body is logged on lines of its own
      // No log line may carry the raw CR or LF from the recipient or the subject.
      EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    }
  }
}

// Once the queue is full, a producer waits at most the room wait; then its mail is dropped,
// counted and logged, and the producer gets the error.
TEST(MailerTest, FullQueueDropsTheMailAfterTheRoomWait) {
  // Capacity 0 tests a rendezvous queue, where each Send needs the worker to take the message; 3
  // tests a buffered queue that fills up.
  for (const size_t capacity : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(capacity);
    log::Capture capture;
    ScriptedPeer peer(PeerScript{.greeting = ""});  // every session stalls until released
    const QueueOptions queue{.room_wait = 200ms};
    Outbox outbox(capacity, fixedConfig(peer.host()), fastOptions(), queue);
    auto message = [](std::vector<std::string> to = {"a@test"}) {
      return NewMessageFrom(to, "noreply@test", "s", "b");
    };

    // The worker takes this first mail and stalls in its session, so the queue holds only the
    // mails that follow.
    ASSERT_EQ(outbox.Send(message(), Confirm::kDetach), Status::OK());
    ASSERT_TRUE(peer.WaitForConnections(1, 10s));  // the worker is stuck in that delivery
    for (size_t i = 0; i < capacity; ++i) {
      ASSERT_EQ(outbox.Send(message(), Confirm::kDetach), Status::OK());
    }
    // Waiting excludes the mail under delivery.
    EXPECT_EQ(outbox.Waiting(), capacity);

    const DeliveryCounts before = Deliveries();
    const auto start = std::chrono::steady_clock::now();
    const Status dropped =
        outbox.Send(message({"x@test", "y@test", "z@test", "w@test"}), Confirm::kDetach);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(dropped.message(), "mail queue full for 200 ms: mail dropped");
    EXPECT_GE(waited, 200ms);
    // The upper bound shows the producer gave up after the room wait instead of blocking until the
    // stall ended.
    EXPECT_LT(waited, 2s);
    EXPECT_EQ(Deliveries().dropped, before.dropped + 1);
    EXPECT_TRUE(
        capture.Contains("Fail to queue emails [x@test y@test z@test and 1 more]:  - "
                         "mail queue full for 200 ms: mail dropped"));
    // The dropped mail took no place in the queue.
    EXPECT_EQ(outbox.Waiting(), capacity);

    peer.ReleaseStall();
    // After the release, the stalled mail and each queued one fail their sessions. All capacity +
    // 1 failures are awaited before the Outbox is destroyed; destroying it earlier would drop the
    // queued ones unsent.
    EXPECT_TRUE(awaitLog(capture, "Fail to send emails [a@test]:  - could not send email: ",
                         static_cast<int>(capacity) + 1));
    EXPECT_EQ(peer.received().connections, static_cast<int>(capacity) + 1)
        << "the dropped mail never reaches the server";
  }
}

TEST(MailerTest, RecipientsInLogLinesAreFewAndShort) {
  std::vector<std::string> many;
  // 10,000 names exercise the grouping: 10000 - 3 = 9997.
  for (int i = 0; i < 10000; ++i) many.push_back("r" + std::to_string(i) + "@x");
  const struct {
    const char* what;
    std::vector<std::string> to;
    std::string text;
  } cases[] = {
      {"none", {}, "[]"},
      {"three are all named", {"a@x", "b@x", "c@x"}, "[a@x b@x c@x]"},
      {"the fourth is counted", {"a@x", "b@x", "c@x", "d@x"}, "[a@x b@x c@x and 1 more]"},
      {"thousands are grouped", many, "[r0@x r1@x r2@x and 9,997 more]"},
      {"a name is cut at 254 bytes",
       {std::string(300, 'a') + "@x"},
       "[" + std::string(254, 'a') + "...]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RecipientsText(c.to), c.text);
  }
}

// A mail to 10,000 recipients goes out as 100 messages of 100, each with its own envelope and
// To header, and the log names a few of each.
TEST(MailerTest, ManyRecipientsAreSentInMessagesOfAHundred) {
  std::vector<std::string> to;
  for (int i = 0; i < 10000; ++i) to.push_back("r" + std::to_string(i) + "@rcpt.test");
  log::Capture capture;
  // Every part has exactly 100 recipients, so one script with 100 RCPT replies serves every
  // session.
  ScriptedPeer peer(acceptingScript(static_cast<int>(kRecipientsPerMessage)));
  const DeliveryCounts before = Deliveries();
  {
    // kWait returns only after deliver has sent all 100 parts, since the signal follows the last
    // one; the block then joins the worker.
    Outbox outbox(1, fixedConfig(peer.host()), fastOptions());
    ASSERT_EQ(outbox.Send(NewMessageFrom(to, "noreply@test", "s", "b"), Confirm::kWait),
              Status::OK());
  }
  // 10000 / 100 = 100 sessions, each counted as one send.
  EXPECT_EQ(peer.received().connections, 100);
  EXPECT_EQ(Deliveries().sent, before.sent + 100);
  EXPECT_EQ(Deliveries().failed, before.failed);

  // The envelopes, in order: each session names its own hundred.
  std::vector<std::string> envelope;
  int sessions = 0;
  size_t largest = 0;
  size_t current = 0;
  for (const std::string& line : peer.received().lines) {
    if (line.starts_with("RCPT TO:<")) {
      envelope.push_back(line.substr(9, line.size() - 10));
      // current counts RCPT lines since the last EHLO, so largest ends up as the biggest session.
      largest = std::max(largest, ++current);
    } else if (line.starts_with("EHLO")) {
      ++sessions;
      current = 0;
    }
  }
  EXPECT_EQ(sessions, 100);
  EXPECT_EQ(largest, kRecipientsPerMessage);
  // Concatenated in order, the envelopes give back the whole list, with none lost or repeated.
  EXPECT_EQ(envelope, to);

  // The last message's To header holds its hundred only.
  const std::string data = peer.received().data;
  // The recorded data belongs to the last part, r9900 to r9999.
  const std::string headers = data.substr(0, data.find("\r\n\r\n"));
  size_t named = 0;
  // ++at moves past each match, so every address is counted once.
  for (size_t at = 0; (at = headers.find("@rcpt.test", at)) != std::string::npos; ++at) ++named;
  EXPECT_EQ(named, kRecipientsPerMessage);
  EXPECT_THAT(headers, HasSubstr("r9900@rcpt.test"));
  EXPECT_THAT(headers, ::testing::Not(HasSubstr("r9899@rcpt.test")));

  EXPECT_TRUE(capture.Contains(
      "New e-mail sending request [r0@rcpt.test r1@rcpt.test r2@rcpt.test and 97 more]: "));
  EXPECT_EQ(capture.Count("E-mails sent ["), 100);
  for (const std::string& message : capture.Messages()) {
    if (message.starts_with("QueueLength")) continue;  // the body, on a line of its own
    // RecipientsText keeps every delivery line short, even with 10,000 recipients.
    EXPECT_LT(message.size(), 200u) << message;
  }
}

}  // namespace
}  // namespace halyard::mailer
