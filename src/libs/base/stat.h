// RequestStats: the console's request statistics. Recording calls on request threads bump atomic
// totals and queue small records; one aggregation worker turns the records into counts per
// minute, per page, per error message and per status code; a clean-up every 10 minutes keeps
// the per-minute maps to about the last hour.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "libs/base/info.h"
#include "libs/base/storage.h"
#include "libs/status.h"
#include "libs/sync/chan.h"
#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "libs/sync/timer.h"
#include "libs/thread_annotations.h"

namespace halyard::base {

// The collector's clock and clean-up period. The defaults are the shipped values.
struct StatOptions {
  const sync::Clock* clock = &sync::RealClock();  // must outlive the collector
  sync::Duration cleanup_period = std::chrono::minutes(10);
  std::function<void()> on_cleanup_done;  // called after each clean-up, if set
};

// What Collect() reports: a copy of the totals and of each map, each taken on its own.
struct StatReport {
  std::string ServerStartTime;  // local "YYYY-MM-DD HH:MM:SS"
  uint64_t TotalRequestCount = 0;
  int64_t TotalConcurrentCount = 0;
  uint64_t TotalErrorCount = 0;
  std::map<std::string, uint64_t> IntervalRequestData;
  std::map<std::string, uint64_t> DetailRequestUrlData;
  std::map<std::string, uint64_t> IntervalErrorData;
  std::map<std::string, uint64_t> DetailErrorPageData;
  std::map<std::string, uint64_t> DetailErrorData;
  std::map<std::string, uint64_t> DetailHttpCodeData;
};

class RequestStats {
 public:
  // Capacity of each of the three queues.
  static constexpr size_t kQueueCapacity = 1000;

  // Records the start time and starts the aggregation worker and the clean-up timer, whose
  // first run comes one period from now.
  explicit RequestStats(StatOptions options = {});
  // Stop().
  ~RequestStats();
  RequestStats(const RequestStats&) = delete;
  RequestStats& operator=(const RequestStats&) = delete;

  // Closes the queues, lets the worker aggregate what they hold, ends the clean-up timer and
  // joins both threads. Recording calls after it still move the totals but queue nothing.
  // Idempotent, thread-safe. The program-wide collector is never stopped.
  void Stop() EXCLUDES(stop_mu_);

  // Recording calls, for request threads: thread-safe; they touch only the atomic totals, the
  // pools and the queues, and wait only while a queue is full.

  // One more request in progress; for the start of a request.
  void AddConcurrentCount();
  // For the end of a request: one request fewer in progress, and unless `page` starts with
  // "/debug", `num` more requests in the total and a request record and a status code record
  // queued. Returns the total after the call.
  uint64_t AddRequestCount(std::string_view page, int code, uint64_t num);
  // `num` more errors in the total and an error record for `page` with `err`'s text queued.
  // Returns the total after the call.
  uint64_t AddErrorCount(std::string_view page, const Status& err, uint64_t num);

  // The requests (errors) counted in the minute `key` ("YYYYMMDDhhmm"); 0 when absent.
  // Thread-safe.
  uint64_t QueryIntervalRequstData(const std::string& key) const;
  uint64_t QueryIntervalErrorData(const std::string& key) const;

  // The start time, the totals and a copy of each map. Thread-safe.
  StatReport Collect() const;

  // The per-minute maps, for inspection and tests. Only the worker adds counts in them and
  // only the clean-up deletes keys.
  Storage& IntervalRequestData() { return IntervalRequestData_; }
  Storage& IntervalErrorData() { return IntervalErrorData_; }

 private:
  // The aggregation worker: until all three queues are closed and drained, takes a record
  // from a ready queue (at random when several are) and adds it to the maps.
  void aggregate();
  void addRequest(const RequestInfo& info);
  void addError(const ErrorInfo& info);
  void addHttpCode(const HttpCodeInfo& info);
  // The clean-up timer: prunes both per-minute maps, then waits a period after each run.
  void cleanupLoop();
  void cleanup();

  const sync::Clock& clock_;
  const sync::Duration cleanupPeriod_;
  const std::function<void()> onCleanupDone_;

  const sync::WallTime ServerStartTime_;
  const bool EnableDetailRequestData_ = true;

  std::atomic<uint64_t> TotalRequestCount_{0};    // atomic additions only
  std::atomic<int64_t> TotalConcurrentCount_{0};  // atomic additions only
  std::atomic<uint64_t> TotalErrorCount_{0};      // atomic additions only

  // Written by the worker, keys deleted by the clean-up, read by anybody.
  Storage IntervalRequestData_;
  Storage DetailRequestURLData_;
  Storage IntervalErrorData_;
  Storage DetailErrorPageData_;
  Storage DetailErrorData_;
  Storage DetailHTTPCodeData_;

  sync::Chan<std::unique_ptr<RequestInfo>> dataChanRequest_{kQueueCapacity};
  sync::Chan<std::unique_ptr<ErrorInfo>> dataChanError_{kQueueCapacity};
  sync::Chan<std::unique_ptr<HttpCodeInfo>> dataChanHTTPCode_{kQueueCapacity};

  InfoPools infoPool_;

  const sync::Context stopping_ = sync::WithCancel(sync::Context());
  sync::Timer cleanupTimer_;  // armed by the constructor, then used by the clean-up thread only
  Mutex stop_mu_;
  std::thread worker_ GUARDED_BY(stop_mu_);
  std::thread cleaner_ GUARDED_BY(stop_mu_);
};

// The program-wide collector; null until InitStat().
extern RequestStats* Stat;

// Creates the program-wide collector on `clock` (which must live as long as the process),
// starts it and publishes it as Stat. The server's entry calls it first, before starting any
// other thread; later calls do nothing. The collector is never destroyed.
void InitStat(const sync::Clock& clock = sync::RealClock());

}  // namespace halyard::base
