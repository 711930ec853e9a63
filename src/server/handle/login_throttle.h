// Throttling of password guessing on the console's login: failed logins are counted per client
// address and per user name, in memory and in tables of bounded size. Past a few failures the
// address, or the user name for addresses that have failed themselves, is locked out for a
// period that doubles with every further failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/thread_annotations.h"

namespace halyard::server::handle {

struct ThrottlePolicy {
  // Failures of one key (an address or a user name) before it is locked out.
  int max_failures = 5;
  // A key that has had no failure and no lock-out for this long is forgotten.
  int64_t window_seconds = 15 * 60;
  // The first lock-out; each further failure doubles it, up to the longest.
  int64_t first_lockout_seconds = 60;
  int64_t longest_lockout_seconds = 60 * 60;
  // Keys kept per table; past it the least recently failed key is forgotten.
  size_t capacity = 10000;
  // Bytes of a user name that make its key; longer names share the key of their prefix.
  size_t user_key_bytes = 128;
};

class LoginThrottle {
 public:
  explicit LoginThrottle(ThrottlePolicy policy = {});

  struct Outcome {
    enum class Kind {
      kRefused,    // not tried: retry_after says when it may be
      kFailed,     // tried and wrong; lockout is the lock-out it started, 0 when none
      kSucceeded,  // tried and right
    };
    Kind kind;
    int64_t retry_after = 0;  // seconds
    int64_t lockout = 0;      // seconds
  };

  // One login for `user` from `address` at `now` (Unix seconds): refused while the address is
  // locked out, or while the user name is locked out and the address has failures of its own;
  // otherwise `credentials_match()` decides, and a failure is counted on both. A login from an
  // address that has not failed is always tried, so that guessing from elsewhere cannot lock
  // the operator out. A success forgets the address's failures but not the user name's: the
  // operator logging in does not reset the count of someone guessing elsewhere.
  // `credentials_match` runs under the throttle's lock, so that concurrent guesses cannot slip
  // past the limit; it must be quick and must not wait. Thread-safe.
  Outcome Attempt(std::string_view address, std::string_view user, int64_t now,
                  const std::function<bool()>& credentials_match) EXCLUDES(mu_);

  // Forgets everything (tests).
  void Reset() EXCLUDES(mu_);

 private:
  struct Entry {
    std::string key;
    int failures = 0;
    int64_t last_failure = 0;
    int64_t locked_until = 0;
  };

  // Keys in order of their last failure, most recent first, with an index by key.
  class Table {
   public:
    explicit Table(size_t capacity) : capacity_(capacity) {}
    // The live entry of `key`, or nullptr; an entry idle past the window is dropped here.
    Entry* Find(std::string_view key, int64_t now, int64_t window);
    // The entry of `key`, made when missing, moved to the front.
    Entry& Touch(std::string_view key);
    void Erase(std::string_view key);
    void Clear();

   private:
    size_t capacity_;
    std::list<Entry> order_;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  };

  // The key of an address: an IPv6 address stands for its /64 network, which one holder
  // usually has whole.
  static std::string addressKey(std::string_view address);
  std::string userKey(std::string_view user) const;
  // Counts one failure on `entry` and returns the lock-out it started, 0 when none.
  int64_t fail(Entry& entry, int64_t now) const;

  const ThrottlePolicy policy_;
  Mutex mu_;
  Table addresses_ GUARDED_BY(mu_);
  Table users_ GUARDED_BY(mu_);
};

// The throttle of the console's login page.
LoginThrottle& ConsoleLoginThrottle();

}  // namespace halyard::server::handle
