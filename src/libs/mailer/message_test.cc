/*
 * Tests the message layer without a server. It covers the quoted-printable, Q-word and Base64
 * encoders, the local-time date format, and Mail's rendering, its envelope and its refusal of line
 * breaks and bad addresses. splitLines cuts rendered text at each CRLF so line lengths and folding
 * can be checked. ScopedTimeZone sets TZ so the date can be tested in fixed zones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

#include "libs/mailer/address.h"
#include "libs/mailer/encoding.h"
#include "libs/mailer/mail.h"
#include "libs/mailer/test_peer.h"

namespace halyard::mailer {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Splits at each CRLF. The text after the last one is always added, so text ending in CRLF
  // yields a final empty line, and empty text yields one empty line.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    out.push_back(text.substr(start, end - start));
  }
  out.push_back(text.substr(start));
  return out;
}

TEST(EncodingTest, QuotedPrintable) {
  // 75 characters plus the soft-break "=" make the 76 a line may hold. With 74 x's and "=", the
  // escape "=3D" would need 77, so it moves whole to the next line.
  const std::string x75(75, 'x');
  const struct {
    const char* what;
    std::string text;
    std::string encoded;
  } cases[] = {
      {"plain text stays", "<p>ok</p>", "<p>ok</p>"},
      {"equals sign encoded", "a=b", "a=3Db"},
      {"UTF-8 bytes encoded", "é", "=C3=A9"},
      {"LF and CRLF become CRLF", "a\nb\r\nc", "a\r\nb\r\nc"},
      {"blank before a break or at the end encoded", "a \nb\t", "a=20\r\nb=09"},
      {"blank inside a line stays", "a b", "a b"},
      {"lone CR encoded", "a\rb", "a=0Db"},
      {"75 characters fit on a line", x75, x75},
      {"the 76th character goes after a soft break", x75 + "y", x75 + "=\r\ny"},
      {"an escape is never split", std::string(74, 'x') + "=", std::string(74, 'x') + "=\r\n=3D"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeQuotedPrintable(c.text), c.encoded) << c.what;
}

TEST(EncodingTest, QuotedPrintableLongTextRoundTrips) {
  std::string text;
  // Thirty repeats of UTF-8 text with "=", then a 200-character run, force many soft breaks.
  for (int i = 0; i < 30; ++i) text += "测试邮件请勿回复！ a=b ";
  text += "\n" + std::string(200, 'z') + " \n.end";
  const std::string encoded = EncodeQuotedPrintable(text);
  for (const std::string& line : splitLines(encoded)) EXPECT_LE(line.size(), 76u) << line;
  std::string expected = text;
  // pos += 2 skips the CRLF just inserted, so its LF is not replaced again.
  for (size_t pos = 0; (pos = expected.find('\n', pos)) != std::string::npos; pos += 2) {
    expected.replace(pos, 1, "\r\n");
  }
  EXPECT_EQ(mailtest::DecodeQuotedPrintable(encoded), expected);
}

TEST(EncodingTest, QWords) {
  EXPECT_EQ(EncodeQWords("测试邮件"), "=?UTF-8?q?=E6=B5=8B=E8=AF=95=E9=82=AE=E4=BB=B6?=");
  // A space becomes "_", so a literal "_" and "?" must be escaped.
  EXPECT_EQ(EncodeQWords("a b_c?"), "=?UTF-8?q?a_b=5Fc=3F?=");
  EXPECT_TRUE(IsPlainHeaderText("job 7 failed: a=b? (tab\t)"));
  // Text that already looks like an encoded word is not plain, so it must be encoded itself.
  EXPECT_FALSE(IsPlainHeaderText("looks =?utf-8?q?encoded?="));
  EXPECT_FALSE(IsPlainHeaderText("line\r\nbreak"));

  std::string long_text;
  for (int i = 0; i < 10; ++i) long_text += "任务执行失败 task-" + std::to_string(i) + " ";
  const std::string encoded = EncodeQWords(long_text);
  const std::vector<std::string> lines = splitLines(encoded);
  // Long text is split into several encoded words on folded lines.
  EXPECT_GT(lines.size(), 1u);
  for (const std::string& line : lines) {
    const std::string word = line.starts_with(" ") ? line.substr(1) : line;
    // 75 is the length limit for an encoded word in RFC 2047.
    EXPECT_LE(word.size(), 75u);
    // Each word alone decodes to whole characters: no UTF-8 sequence is split between words.
    const std::string decoded = mailtest::DecodeQWords(word);
    EXPECT_FALSE(decoded.empty());
    // A first byte of the form 10xxxxxx would be a UTF-8 continuation byte.
    EXPECT_NE(static_cast<unsigned char>(decoded.front()) & 0xC0, 0x80u) << word;
  }
  EXPECT_EQ(mailtest::DecodeQWords(encoded), long_text);
}

TEST(EncodingTest, Base64) {
  // The embedded NUL bytes need the explicit length of 7.
  EXPECT_EQ(Base64Encode(std::string("\0tim\0pw", 7)), "AHRpbQBwdw==");
  const struct {
    const char* text;
    const char* decoded;  // nullptr: illegal
  } cases[] = {
      {"", ""},         {"dGlt", "tim"},   {"dGk=", "ti"},    {"dA==", "t"},
      {"dGl", nullptr}, {"dG=t", nullptr}, {"d*lt", nullptr}, {"dGlt\r\n", nullptr},
  };
  // The illegal cases are a length that is not a multiple of four, padding before the end, a
  // character outside the alphabet, and a trailing CRLF.
  for (const auto& c : cases) {
    const Result<std::string> got = Base64Decode(c.text);
    if (c.decoded == nullptr) {
      EXPECT_EQ(got.status().message(), "illegal base64 data") << c.text;
    } else {
      // valueOr("?") turns an error into a visible mismatch.
      EXPECT_EQ(got.valueOr("?"), c.decoded) << c.text;
    }
  }
}

// Sets TZ for the scope of a test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Saves an existing TZ so the destructor can restore it; if TZ was unset, old_ stays empty and
    // TZ is unset again.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(MailTest, DateIsRfc5322LocalTime) {
  const auto time = std::chrono::system_clock::from_time_t(1536216425);  // 2018-09-06 06:47:05Z
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(FormatDate(time), "Thu, 06 Sep 2018 06:47:05 +0000");
  }
  {
    // POSIX TZ offsets count west as positive: "CST-8" is eight hours ahead of UTC, giving
    // 06:47:05 + 8 h = 14:47:05 +0800, and "NST+3:30" is 3 h 30 min behind, giving 03:17:05 -0330.
    ScopedTimeZone zone("CST-8");
    EXPECT_EQ(FormatDate(time), "Thu, 06 Sep 2018 14:47:05 +0800");
  }
  {
    ScopedTimeZone zone("NST+3:30");
    EXPECT_EQ(FormatDate(time), "Thu, 06 Sep 2018 03:17:05 -0330");
  }
}

TEST(MailTest, RenderWritesHeadersAndQuotedPrintableHtml) {
  Mail mail;
  mail.SetHeader("From", {"运维 <ops@example.com>"});
  mail.SetHeader("To", {"a@example.com", "\"Doe, B\" <b@example.com>"});
  mail.SetHeader("Subject", {"测试邮件"});
  mail.SetHeader("Date", {"Thu, 06 Sep 2018 06:47:05 +0000"});
  mail.SetBody("text/html", "<p>测试</p>");
  const Result<std::string> text = mail.Render();
  ASSERT_TRUE(text.ok()) << text.status().message();
  // Headers follow the order of SetHeader, after MIME-Version, with the content headers last. The
  // quoted display name containing a comma goes out as given.
  EXPECT_EQ(*text,
            "MIME-Version: 1.0\r\n"
            "From: =?UTF-8?q?=E8=BF=90=E7=BB=B4?= <ops@example.com>\r\n"
            "To: a@example.com, \"Doe, B\" <b@example.com>\r\n"
            "Subject: =?UTF-8?q?=E6=B5=8B=E8=AF=95=E9=82=AE=E4=BB=B6?=\r\n"
            "Date: Thu, 06 Sep 2018 06:47:05 +0000\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "<p>=E6=B5=8B=E8=AF=95</p>");

  // The envelope keeps only the bare addresses.
  const Result<Envelope> envelope = EnvelopeOf(mail);
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->from, "ops@example.com");
  EXPECT_EQ(envelope->to, (std::vector<std::string>{"a@example.com", "b@example.com"}));
}

TEST(MailTest, ManyRecipientsAreFoldedInOneToHeader) {
  Mail mail;
  std::vector<std::string> to;
  for (int i = 0; i < 8; ++i) to.push_back("recipient" + std::to_string(i) + "@example.com");
  mail.SetHeader("To", to);
  const std::string text = mail.Render().valueOr("");
  // find equal to rfind means "To: " occurs once, so all eight recipients share one folded header.
  EXPECT_EQ(text.find("To: "), text.rfind("To: "));
  // 78 is the line length that RFC 5322 recommends.
  for (const std::string& line : splitLines(text)) EXPECT_LE(line.size(), 78u) << line;
  EXPECT_THAT(text, HasSubstr("recipient7@example.com"));
}

// The encoded name is folded in the message, never in the value that Render reads back.
TEST(MailTest, AddressHeaderWithALongEncodedNameRenders) {
  std::string name;
  for (int i = 0; i < 6; ++i) name += "运维值班 team-" + std::to_string(i) + " ";
  Mail mail;
  mail.SetAddressHeader("Reply-To", "ops@example.com", name);
  const Result<std::string> text = mail.Render();
  ASSERT_TRUE(text.ok()) << text.status().message();

  std::string value;
  bool in_reply_to = false;
  // Unfolds the Reply-To value: the text after "Reply-To: " (10 bytes) plus each following line
  // that starts with a space, up to the next field.
  for (const std::string& line : splitLines(*text)) {
    if (line.starts_with("Reply-To: ")) {
      in_reply_to = true;
      value = line.substr(10);
    } else if (in_reply_to && line.starts_with(" ")) {
      value += line;
    } else {
      in_reply_to = false;
    }
  }
  EXPECT_NE(text->find("\r\n =?UTF-8?q?"), std::string::npos) << "the name is folded";
  // The unfolded value must parse back to the same name and address.
  const Result<Address> back = ParseAddress(value);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->name, name);
  EXPECT_EQ(back->address, "ops@example.com");
}

TEST(MailTest, LineBreaksAndBadAddressesAreRefused) {
  const struct {
    const char* what;
    const char* field;
    std::string value;
    std::string error;
  } cases[] = {
      {"subject with CRLF", "Subject", "hi\r\nBcc: evil@example.com",
       "mail: line break in header \"Subject\""},
      {"subject with LF", "Subject", "hi\nX: y", "mail: line break in header \"Subject\""},
      {"recipient with CRLF", "To", "a@example.com\r\nBcc: evil@example.com",
       "mail: line break in address"},
      {"sender that is no address", "From", "nobody", "mail: missing @ in address"},
  };
  for (const auto& c : cases) {
    Mail mail;
    mail.SetHeader("From", {"ops@example.com"});
    mail.SetHeader("To", {"a@example.com"});
    // The case's field overrides the valid value set above, so only that field is at fault.
    mail.SetHeader(c.field, {c.value});
    EXPECT_EQ(mail.Render().status().message(), c.error) << c.what;
    bool called = false;
    const Status s = SendWith(
        [&called](const std::string&, const std::vector<std::string>&, std::string_view) {
          called = true;
          return Status::OK();
        },
        mail);
    // SendWith adds its prefix to the render error and never calls send.
    EXPECT_EQ(s.message(), "could not send email: " + c.error) << c.what;
    EXPECT_FALSE(called) << c.what;
  }
}

}  // namespace
}  // namespace halyard::mailer
