/*
 * Table-driven tests of the single-address parser and formatter. In the first test, each row holds
 * an input, the expected display name and address, and the expected error message. Valid rows
 * cover bare, angle-bracketed, quoted, encoded-word and commented forms. Error rows cover empty
 * input, lists, unclosed constructs, line breaks, bad UTF-8, control bytes and malformed
 * domain-literals. The second test checks FormatAddress's exact text for a name and address, then
 * parses that text back and expects the same pair, so the two functions must stay inverse.
 */
#include "libs/mailer/address.h"

#include <gtest/gtest.h>

namespace halyard::mailer {
namespace {

TEST(AddressTest, Parse) {
  // A row with a non-empty error is a failure case, and its name and address are not checked.
  const struct {
    const char* text;
    const char* name;
    const char* address;
    const char* error;  // empty when it parses
  } cases[] = {
      {"user@example.com", "", "user@example.com", ""},
      {"  user@example.com  ", "", "user@example.com", ""},
      {"<user@example.com>", "", "user@example.com", ""},
      {"Ops Team <ops@example.com>", "Ops Team", "ops@example.com", ""},
      {"\"Doe, John\" <john@example.com>", "Doe, John", "john@example.com", ""},
      {"\"say \\\"hi\\\"\" <a@example.com>", "say \"hi\"", "a@example.com", ""},
      {"John Q. Public <jqp@example.com>", "John Q. Public", "jqp@example.com", ""},
      {"运维 <ops@example.com>", "运维", "ops@example.com", ""},
      {"=?UTF-8?q?=E8=BF=90=E7=BB=B4?= <ops@example.com>", "运维", "ops@example.com", ""},
      {"=?utf-8?B?6L+Q57u0?= =?utf-8?Q?_team?= <ops@example.com>", "运维 team", "ops@example.com",
       ""},
      {"ops@example.com (night shift)", "", "ops@example.com", ""},
      {"(c) Ops <ops@example.com>", "Ops", "ops@example.com", ""},
      {"\"john doe\"@example.com", "", "\"john doe\"@example.com", ""},
      {"\"john.doe\"@example.com", "", "john.doe@example.com", ""},
      {"root@[192.0.2.1]", "", "root@[192.0.2.1]", ""},
      {"root@[IPv6:2001:db8::1]", "", "root@[IPv6:2001:db8::1]", ""},
      {"first.last+tag@sub.example.com", "", "first.last+tag@sub.example.com", ""},

      {"", "", "", "mail: no address"},
      {"   ", "", "", "mail: no address"},
      {"user", "", "", "mail: missing @ in address"},
      {"user@", "", "", "mail: no domain in address"},
      {"@example.com", "", "", "mail: invalid local part in address"},
      {"a..b@example.com", "", "", "mail: invalid local part in address"},
      {"a@b@c", "", "", "mail: expected single address"},
      {"a@example.com, b@example.com", "", "", "mail: expected single address"},
      {"Ops <ops@example.com", "", "", "mail: unclosed angle-addr"},
      {"Ops <ops@example.com> trailing", "", "", "mail: expected single address"},
      {"<>", "", "", "mail: invalid local part in address"},
      {"\"Ops <ops@example.com>", "", "", "mail: unclosed quoted-string"},
      {"(Ops <ops@example.com>", "", "", "mail: unclosed comment"},
      {"Ops: <ops@example.com>", "", "", "mail: no angle-addr"},
      {"=?iso-2022-jp?q?x?= <ops@example.com>", "", "", "mail: unsupported charset iso-2022-jp"},
      {"a@example.com\r\nRCPT TO:<evil@example.com>", "", "", "mail: line break in address"},
      {"Ops\n <ops@example.com>", "", "", "mail: line break in address"},
      {"\xff@example.com", "", "", "mail: invalid UTF-8 in address"},
      // Control bytes and a literal that ends the address early never reach SMTP commands.
      {"\"a\x01"
       "b\"@example.com",
       "", "", "mail: control character in address"},
      {"\"a\\\x7f\"@example.com", "", "", "mail: control character in address"},
      {"\"a\tb\"@example.com", "", "", "mail: control character in address"},
      {"a@[192.0.2.1> NOTIFY=NEVER]", "", "", "mail: invalid domain-literal in address"},
      {"Ops <a@[x,y]>", "", "", "mail: invalid domain-literal in address"},
      {"root@[191.[0.2.1]", "", "", "mail: invalid domain-literal in address"},
      {"root@[]", "", "", "mail: invalid domain-literal in address"},
  };
  // Failure rows compare only the message. That makes each error text part of the parser's
  // contract, so rewording a message means updating this table.
  for (const auto& c : cases) {
    const Result<Address> got = ParseAddress(c.text);
    // A non-empty error marks a row that must fail.
    if (*c.error != '\0') {
      EXPECT_EQ(got.status().message(), c.error) << c.text;
      continue;
    }
    // ASSERT stops the test before `got->` is read from a failed result, and it prints the
    // unexpected error next to the input.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
    EXPECT_EQ(got->name, c.name) << c.text;
    EXPECT_EQ(got->address, c.address) << c.text;
  }
}

// Round trip: FormatAddress must produce `text` exactly, and ParseAddress on that text must return
// the original name and address unchanged.
TEST(AddressTest, FormatParsesBackToTheSameAddress) {
  // The last row has a name that itself looks like an encoded word. It must come out encoded
  // again, so that parsing returns the literal name rather than a decoded one.
  const struct {
    Address address;
    const char* text;
  } cases[] = {
      {{"", "ops@example.com"}, "ops@example.com"},
      {{"Ops Team", "ops@example.com"}, "Ops Team <ops@example.com>"},
      {{"Doe, John", "j@example.com"}, "\"Doe, John\" <j@example.com>"},
      {{"say \"hi\"", "a@example.com"}, "\"say \\\"hi\\\"\" <a@example.com>"},
      {{"运维", "ops@example.com"}, "=?UTF-8?q?=E8=BF=90=E7=BB=B4?= <ops@example.com>"},
      {{"=?utf-8?q?x?=", "ops@example.com"},
       "=?UTF-8?q?=3D=3Futf-8=3Fq=3Fx=3F=3D?= <ops@example.com>"},
  };
  // The formatting check runs before parsing, so a formatting change shows up as a text mismatch
  // even when the round trip still holds.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatAddress(c.address), c.text);
    const Result<Address> back = ParseAddress(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->name, c.address.name);
    EXPECT_EQ(back->address, c.address.address);
  }
}

}  // namespace
}  // namespace halyard::mailer
