// Storage: a map from text keys to unsigned 64-bit counts that many threads may read, write,
// delete and walk at once. The statistics collector keeps its counts in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "libs/thread_annotations.h"

namespace halyard::base {

class Storage {
 public:
  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Every method is thread-safe; each one alone is atomic, a sequence of them is not.

  // A copy of all entries.
  std::map<std::string, uint64_t> All() const EXCLUDES(mu_);
  // Whether `key` is present.
  bool Exists(const std::string& key) const EXCLUDES(mu_);
  // The count under `key` and true; 0 and false when `key` is absent.
  std::pair<uint64_t, bool> GetUint64(const std::string& key) const EXCLUDES(mu_);
  // The number of entries.
  size_t Len() const EXCLUDES(mu_);

  // Removes `key`; a no-op when it is absent.
  void Delete(const std::string& key) EXCLUDES(mu_);
  // The count under `key`, nullopt when absent.
  std::optional<uint64_t> Load(const std::string& key) const EXCLUDES(mu_);
  // The count already under `key` and true; otherwise stores `value` and returns it and false.
  std::pair<uint64_t, bool> LoadOrStore(const std::string& key, uint64_t value) EXCLUDES(mu_);
  // Calls `f` for each entry in key order until it returns false. `f` sees a copy taken when
  // Range starts and runs without the lock held, so it may call any method of this map.
  void Range(const std::function<bool(const std::string& key, uint64_t value)>& f) const
      EXCLUDES(mu_);
  // Sets the count under `key`.
  void Store(const std::string& key, uint64_t value) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, uint64_t> entries_ GUARDED_BY(mu_);
};

}  // namespace halyard::base
