/*
 * Throttles console logins by client address and by user name, each tracked in a bounded table of
 * failure entries kept in most-recently-touched order. Attempt checks both tables under one mutex,
 * refuses while a lockout holds, then runs the credential check. A failure is recorded in both
 * tables, and lockouts double once max_failures is reached. An entry lapses window_seconds after
 * the later of its last failure and its lockout end.
 */
#include "server/handle/login_throttle.h"

#include <arpa/inet.h>

#include <algorithm>

namespace halyard::server::handle {

LoginThrottle::LoginThrottle(ThrottlePolicy policy)
    : policy_(policy), addresses_(policy.capacity), users_(policy.capacity) {}

LoginThrottle::Entry* LoginThrottle::Table::Find(std::string_view key, int64_t now,
                                                 int64_t window) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  Entry& entry = *it->second;
  // A stale entry is dropped as it is found, so a lapsed record never counts again.
  if (now >= std::max(entry.last_failure, entry.locked_until) + window) {
    order_.erase(it->second);
    index_.erase(it);
    return nullptr;
  }
  return &entry;
}

LoginThrottle::Entry& LoginThrottle::Table::Touch(std::string_view key) {
  if (auto it = index_.find(key); it != index_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return order_.front();
  }
  // At capacity the least recently touched entry makes room.
  if (index_.size() >= capacity_ && !order_.empty()) {
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{.key = std::string(key)});
  // The index's key views the entry's own text, which stays put: list nodes never move.
  index_.emplace(order_.front().key, order_.begin());
  return order_.front();
}

void LoginThrottle::Table::Erase(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  std::list<Entry>::iterator entry = it->second;
  index_.erase(it);
  order_.erase(entry);
}

void LoginThrottle::Table::Clear() {
  index_.clear();
  order_.clear();
}

std::string LoginThrottle::addressKey(std::string_view address) {
  const std::string text(address);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  // Any IPv6 address is reduced to its /64 prefix, so "2001:db8::1" and "2001:db8::2" share the
  // key "2001:db8::/64". Text that does not parse as IPv6, such as IPv4, stays as it is.
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &v6, out, sizeof(out));
  return std::string(out) + "/64";
}

std::string LoginThrottle::userKey(std::string_view user) const {
  return std::string(user.substr(0, policy_.user_key_bytes));
}

int64_t LoginThrottle::fail(Entry& entry, int64_t now) const {
  entry.failures++;
  entry.last_failure = now;
  if (entry.failures < policy_.max_failures) return 0;
  // With max_failures 5 and first_lockout_seconds 60, the fifth failure locks for 60 s, the sixth
  // for 120 s and the seventh for 240 s, up to longest_lockout_seconds. Capping the shift at 30
  // bounds the doublings.
  const int doublings = std::min(entry.failures - policy_.max_failures, 30);
  const int64_t lockout =
      std::min(policy_.first_lockout_seconds << doublings, policy_.longest_lockout_seconds);
  entry.locked_until = now + lockout;
  return lockout;
}

LoginThrottle::Outcome LoginThrottle::Attempt(std::string_view address, std::string_view user,
                                              int64_t now,
                                              const std::function<bool()>& credentials_match) {
  const std::string address_key = addressKey(address);
  const std::string user_key = userKey(user);
  // The keys are built before locking, and the credential check runs under the lock.
  MutexLock lock(mu_);
  const Entry* by_address = addresses_.Find(address_key, now, policy_.window_seconds);
  if (by_address != nullptr && by_address->locked_until > now) {
    return {.kind = Outcome::Kind::kRefused, .retry_after = by_address->locked_until - now};
  }
  const Entry* by_user = users_.Find(user_key, now, policy_.window_seconds);
  // A user's lockout refuses only an address that has its own entry in the window, so an address
  // with no recent failures can still log in as that user.
  if (by_address != nullptr && by_user != nullptr && by_user->locked_until > now) {
    return {.kind = Outcome::Kind::kRefused, .retry_after = by_user->locked_until - now};
  }
  if (credentials_match()) {
    // Success clears only the address entry: the user's failure count stays.
    addresses_.Erase(address_key);
    return {.kind = Outcome::Kind::kSucceeded};
  }
  const int64_t address_lockout = fail(addresses_.Touch(address_key), now);
  const int64_t user_lockout = fail(users_.Touch(user_key), now);
  return {.kind = Outcome::Kind::kFailed, .lockout = std::max(address_lockout, user_lockout)};
}

void LoginThrottle::Reset() {
  MutexLock lock(mu_);
  addresses_.Clear();
  users_.Clear();
}

LoginThrottle& ConsoleLoginThrottle() {
  // The throttle is allocated once and never destroyed.
  static LoginThrottle* const throttle = new LoginThrottle();
  return *throttle;
}

}  // namespace halyard::server::handle
