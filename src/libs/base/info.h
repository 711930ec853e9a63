// The records that carry one recording call to the aggregation worker, and the pools that
// recycle them so that recording a request allocates nothing once the pools are warm.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/thread_annotations.h"

namespace halyard::base {

struct RequestInfo {
  std::string URL;
  int Code = 0;
  uint64_t Num = 0;

  // Empties the record, keeping the text's buffer for the next use.
  void Reset() {
    URL.clear();
    Code = 0;
    Num = 0;
  }
};

struct ErrorInfo {
  std::string URL;
  std::string ErrMsg;
  uint64_t Num = 0;

  void Reset() {
    URL.clear();
    ErrMsg.clear();
    Num = 0;
  }
};

struct HttpCodeInfo {
  std::string URL;
  int Code = 0;
  uint64_t Num = 0;

  void Reset() {
    URL.clear();
    Code = 0;
    Num = 0;
  }
};

// A free list of records of type T (which has Reset()). Thread-safe.
template <class T>
class ObjectPool {
 public:
  // A recycled record, or a new one when none is idle. Either way it is empty.
  std::unique_ptr<T> Get() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> record = std::move(idle_.back());
        idle_.pop_back();
        return record;
      }
    }
    return std::make_unique<T>();
  }

  // Takes `record` back for a later Get(); null is ignored. The idle list never holds more
  // records than were out at once, which the queues' capacity bounds.
  void Put(std::unique_ptr<T> record) EXCLUDES(mu_) {
    if (record == nullptr) return;
    record->Reset();
    MutexLock lock(mu_);
    idle_.push_back(std::move(record));
  }

  // The number of idle records.
  size_t Idle() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return idle_.size();
  }

 private:
  mutable Mutex mu_;
  std::vector<std::unique_ptr<T>> idle_ GUARDED_BY(mu_);
};

// The collector's three pools, one per kind of record.
struct InfoPools {
  ObjectPool<RequestInfo> requestInfo;
  ObjectPool<ErrorInfo> errorInfo;
  ObjectPool<HttpCodeInfo> httpCodeInfo;
};

}  // namespace halyard::base
