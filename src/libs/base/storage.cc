/*
 * Implements Storage. Each method locks mu_ for its whole body, which makes each call atomic on
 * its own. Range is the exception: it walks a copy taken by All without holding the lock.
 */
#include "libs/base/storage.h"

namespace halyard::base {

std::map<std::string, uint64_t> Storage::All() const {
  MutexLock lock(mu_);
  return entries_;
}

bool Storage::Exists(const std::string& key) const {
  MutexLock lock(mu_);
  return entries_.contains(key);
}

std::pair<uint64_t, bool> Storage::GetUint64(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  // An absent key and a stored zero both give the count 0; only the flag tells them apart.
  if (it == entries_.end()) return {0, false};
  return {it->second, true};
}

size_t Storage::Len() const {
  MutexLock lock(mu_);
  return entries_.size();
}

void Storage::Delete(const std::string& key) {
  MutexLock lock(mu_);
  entries_.erase(key);
}

std::optional<uint64_t> Storage::Load(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::pair<uint64_t, bool> Storage::LoadOrStore(const std::string& key, uint64_t value) {
  MutexLock lock(mu_);
  // try_emplace leaves an existing value untouched. An inserted value of false means the key was
  // already present, which is why !inserted is returned as the loaded flag.
  auto [it, inserted] = entries_.try_emplace(key, value);
  return {it->second, !inserted};
}

void Storage::Range(const std::function<bool(const std::string&, uint64_t)>& f) const {
  // Because the walk runs over a copy, changes that `f` makes to the map do not affect which
  // entries it sees.
  for (const auto& [key, value] : All()) {
    if (!f(key, value)) return;
  }
}

void Storage::Store(const std::string& key, uint64_t value) {
  MutexLock lock(mu_);
  entries_.insert_or_assign(key, value);
}

}  // namespace halyard::base
