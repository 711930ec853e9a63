/*
 * Plays scripts of login attempts against one LoginThrottle: each step gives a time offset, an
 * address, a user name, whether the credentials match, and the answer expected. play adds the
 * offsets to a fixed Unix time, runs each attempt with a callback that only reports the step's
 * flag, and checks the kind, then retry_after or lockout.
 */
#include "server/handle/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halyard::server::handle {
namespace {

using Kind = LoginThrottle::Outcome::Kind;

// One login attempt of a script and what the throttle must answer.
struct Step {
  const char* what;
  int64_t at;  // seconds since the script began
  std::string address;
  std::string user;
  bool right;  // the credentials match
  Kind kind;
  // Compared with retry_after for a refusal and with lockout otherwise; the default 0 expects that
  // no lock-out started, which is also what a success must report.
  int64_t seconds = 0;  // retry_after when refused, lockout when failed
};

void play(LoginThrottle& throttle, const std::vector<Step>& script) {
  constexpr int64_t kStart = 1'800'000'000;
  for (const Step& step : script) {
    SCOPED_TRACE(step.what);
    LoginThrottle::Outcome got =
        throttle.Attempt(step.address, step.user, kStart + step.at, [&] { return step.right; });
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(step.kind));
    EXPECT_EQ(got.kind == Kind::kRefused ? got.retry_after : got.lockout, step.seconds);
  }
}

// Copies of one step, time included, so all the attempts land on the same second.
std::vector<Step> repeat(int times, const Step& step) { return std::vector<Step>(times, step); }

std::vector<Step> join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const char kA[] = "10.0.0.1";
const char kB[] = "10.0.0.2";
const char kC[] = "10.0.0.3";

// The fifth failure at offset 1 locks until 61: retry_after is 61 - 2 = 59, then 61 - 30 = 31 for
// another user name. At 61 the lock has ended, so the sixth failure is tried and doubles the lock
// to 120, until 181; the seventh then gives 240.
TEST(LoginThrottleTest, AnAddressIsLockedOutAfterFiveFailuresForLongerEachTime) {
  LoginThrottle throttle;
  play(throttle,
       join({
           repeat(4,
                  {"failures below the limit are answered", 0, kA, "admin", false, Kind::kFailed}),
           {{"the fifth failure locks for a minute", 1, kA, "admin", false, Kind::kFailed, 60},
            {"even the right password waits", 2, kA, "admin", true, Kind::kRefused, 59},
            {"another user name from the address waits too", 30, kA, "root", false, Kind::kRefused,
             31},
            {"the next failure after the lock-out doubles it", 61, kA, "admin", false,
             Kind::kFailed, 120},
            {"and again", 181, kA, "admin", false, Kind::kFailed, 240},
            {"the address of another holder is not concerned", 182, kB, "guest", false,
             Kind::kFailed}},
       }));
}

// Each failure comes just as the previous lock ends, so it is tried, not refused: the lock doubles
// up to 1920, the next 3840 is capped at 3600, and it stays there.
TEST(LoginThrottleTest, LockOutsStopGrowingAtAnHour) {
  LoginThrottle throttle;
  std::vector<Step> script = repeat(4, {"free failures", 0, kA, "admin", false, Kind::kFailed});
  int64_t at = 0;
  for (int64_t lockout : {60, 120, 240, 480, 960, 1920, 3600, 3600}) {
    script.push_back(
        {"locked for longer each time", at, kA, "admin", false, Kind::kFailed, lockout});
    at += lockout;
  }
  play(throttle, script);
}

// Exactly 900 s of quiet already forgets both keys, so the failure at 900 counts as a first again.
// After three more, both keys stand at four; the success clears kA only, so guest from kA fails
// with no lock, while admin from kB is the user name's fifth failure.
TEST(LoginThrottleTest, QuietKeysAreForgottenAndSuccessForgetsOnlyTheAddress) {
  LoginThrottle throttle;
  play(throttle, join({
                     repeat(4, {"four failures", 0, kA, "admin", false, Kind::kFailed}),
                     {{"15 minutes of quiet forget them: no lock-out on the next", 900, kA, "admin",
                       false, Kind::kFailed}},
                     repeat(3, {"three more", 901, kA, "admin", false, Kind::kFailed}),
                     {{"a success", 902, kA, "admin", true, Kind::kSucceeded},
                      {"forgets the address's failures", 903, kA, "guest", false, Kind::kFailed},
                      {"but not the user name's: its fifth locks it", 904, kB, "admin", false,
                       Kind::kFailed, 60}},
                 }));
}

// Address .1 failed once itself, so it is refused while admin is locked (61 - 2 = 59). The fresh
// .9 has not failed and is tried; its failure is the user name's sixth and doubles the lock to
// 120.
TEST(LoginThrottleTest, GuessingFromManyAddressesCannotLockTheOperatorOut) {
  LoginThrottle throttle;
  std::vector<Step> script;
  for (int i = 1; i <= 4; i++) {
    script.push_back({"one guess each from four addresses", 0, "192.0.2." + std::to_string(i),
                      "admin", false, Kind::kFailed});
  }
  script.push_back(
      {"the fifth locks the user name", 1, "192.0.2.5", "admin", false, Kind::kFailed, 60});
  script.push_back({"an address that failed is refused for that user", 2, "192.0.2.1", "admin",
                    false, Kind::kRefused, 59});
  script.push_back(
      {"even with the right password", 3, "192.0.2.1", "admin", true, Kind::kRefused, 58});
  script.push_back(
      {"but not for another user name", 4, "192.0.2.1", "guest", false, Kind::kFailed});
  script.push_back({"a fresh address gets one guess, which lengthens the lock", 5, "192.0.2.9",
                    "admin", false, Kind::kFailed, 120});
  script.push_back({"the operator's address, which has not failed, gets in", 6, kC, "admin", true,
                    Kind::kSucceeded});
  play(throttle, script);
}

// The five addresses share one /64 and so one key: the fifth failure locks it, though each user
// name failed only once.
TEST(LoginThrottleTest, AnIpv6NetworkCountsAsOneAddress) {
  LoginThrottle throttle;
  std::vector<Step> script;
  for (int i = 1; i <= 5; i++) {
    script.push_back({"guesses from one /64", 0, "2001:db8:1:2::" + std::to_string(i),
                      "user" + std::to_string(i), false, Kind::kFailed, i == 5 ? 60 : 0});
  }
  script.push_back({"another address of the /64 waits", 1, "2001:db8:1:2:ffff::1", "x", true,
                    Kind::kRefused, 59});
  script.push_back({"another /64 does not", 1, "2001:db8:1:3::1", "x", true, Kind::kSucceeded});
  play(throttle, script);
}

TEST(LoginThrottleTest, TheTablesAreBounded) {
  // Room for two keys: failures from a third address push out the least recently failed one,
  // which starts counting again.
  LoginThrottle throttle(ThrottlePolicy{.capacity = 2});
  // With capacity 2, B and C push A out of the address table and admin out of the user table, both
  // least recently failed, so A's next failure starts both counts at one.
  play(throttle,
       join({
           repeat(4, {"four failures from A", 0, kA, "admin", false, Kind::kFailed}),
           {{"B fails", 1, kB, "b", false, Kind::kFailed},
            {"C fails, A is pushed out", 2, kC, "c", false, Kind::kFailed},
            {"A's fifth failure counts as its first", 3, kA, "admin", false, Kind::kFailed}},
       }));
}

}  // namespace
}  // namespace halyard::server::handle
