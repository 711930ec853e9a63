/*
 * Checks OpenFlash against values made by SealFlash. The untouched value opens up to the end of
 * its lifetime, while a changed text, issue time, session or key fails the signature, and bad
 * shapes or ages fail with their own errors. A second test checks that an overlong message is cut
 * at a character boundary and still opens.
 */
#include "server/handle/flash.h"

#include <gtest/gtest.h>

#include <string>

namespace halyard::server::handle {
namespace {

// A fixed Unix time, so each case can place now relative to the issue time.
constexpr int64_t kNow = 1'700'000'000;

TEST(FlashTest, OpensOnlyWhatThisConsoleSealedForThisSessionLately) {
  const std::string sealed = SealFlash("key", "sid-1", "Task 7 stopped.", kNow);
  // The digest is the 64 hex digits after the first dot; cases reuse it with other texts or times.
  const std::string mac = sealed.substr(sealed.find('.') + 1, 64);
  // want holds the message on success or the error text, compared with whichever OpenFlash
  // returns.
  struct Case {
    const char* what;
    std::string key;
    std::string sid;
    std::string value;
    int64_t now;
    std::string want;  // the message, or the error
  } cases[] = {
      {"the round trip", "key", "sid-1", sealed, kNow, "Task 7 stopped."},
      {"at the end of its life", "key", "sid-1", sealed, kNow + kFlashLifetime, "Task 7 stopped."},
      {"a text of its own", "key", "sid-1", std::to_string(kNow) + "." + mac + ".<b>Pay here</b>",
       kNow, "flash signature does not match"},
      {"another issue time", "key", "sid-1",
       std::to_string(kNow + 1) + sealed.substr(sealed.find('.')), kNow + 1,
       "flash signature does not match"},
      {"another session's", "key", "sid-2", sealed, kNow, "flash signature does not match"},
      {"another signing key", "other", "sid-1", sealed, kNow, "flash signature does not match"},
      {"too old", "key", "sid-1", sealed, kNow + kFlashLifetime + 1, "flash expired"},
      {"from the future", "key", "sid-1", sealed, kNow - 1, "flash expired"},
      {"no digest", "key", "sid-1", std::to_string(kNow) + ".Task 7 stopped.", kNow,
       "flash signature does not match"},
      {"no dots", "key", "sid-1", "Task 7 stopped", kNow, "flash is malformed"},
      {"no time", "key", "sid-1", sealed.substr(sealed.find('.')), kNow, "flash is malformed"},
      {"empty", "key", "sid-1", "", kNow, "flash is malformed"},
  };
  // Each case names itself in the trace. For example, "no digest" sends "<now>.Task 7 stopped.",
  // whose trailing dot makes "Task 7 stopped" the digest and the message empty, so it fails the
  // signature rather than the shape.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> opened = OpenFlash(c.key, c.sid, c.value, c.now);
    EXPECT_EQ(opened.ok() ? *opened : opened.status().message(), c.want);
  }
}

TEST(FlashTest, ALongMessageIsCutAtACharacterBoundary) {
  // Two-byte characters after one byte: the limit falls inside one.
  std::string message;
  // Byte 0 is "x" and each é takes two bytes, so byte 300 is the second byte of a character.
  for (size_t i = 0; i < kFlashMaxBytes; i++) message += "\xc3\xa9";
  message = "x" + message;
  Result<std::string> opened = OpenFlash("key", "s", SealFlash("key", "s", message, kNow), kNow);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  // Cutting at 300 would split that character, so 299 bytes come back.
  EXPECT_EQ(opened->size(), kFlashMaxBytes - 1);
  EXPECT_EQ(*opened, message.substr(0, kFlashMaxBytes - 1));
}

}  // namespace
}  // namespace halyard::server::handle
