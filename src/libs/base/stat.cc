/*
 * Collects request statistics for the console. Recording calls on request threads update atomic
 * totals and send pooled records into three bounded queues. A single worker thread drains those
 * queues into six Storage maps, and a second thread wakes once per cleanup period to prune the two
 * per-minute maps. Stop closes the queues, cancels the stopping context and joins both threads.
 * Records come from infoPool_ and go back to it after they are aggregated or when a send fails.
 */
#include "libs/base/stat.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <span>

#include "libs/base/interval.h"
#include "libs/sync/select.h"

namespace halyard::base {
namespace {

// Only the bytes A to Z change; all other bytes, including UTF-8, stay as they are. So
// "/Crontab/List" and "/crontab/LIST" both become "/crontab/list" and share one page key.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The time is floored to whole seconds and shown in the process's local zone. For example,
// 2020-01-01T00:00:05Z in a zone 8 hours east gives "2020-01-01 08:00:05".
std::string localDateTime(sync::WallTime t) {
  const std::time_t seconds =
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0, which is why 1900 and 1 are added.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Only the aggregation worker writes counts, so reading and storing need no lock between them.
void addTo(Storage& data, const std::string& key, uint64_t num) {
  // GetUint64 yields 0 for an absent key, so a key's first record creates its entry with `num`.
  data.Store(key, data.GetUint64(key).first + num);
}

}  // namespace

// Assigned once by InitStat and never deleted.
RequestStats* Stat = nullptr;

void InitStat(const sync::Clock& clock) {
  static std::once_flag once;
  // call_once runs this lambda only for the first caller. Later callers' `clock` arguments are
  // ignored, and concurrent callers wait until the first call finishes.
  std::call_once(once, [&clock] { Stat = new RequestStats(StatOptions{.clock = &clock}); });
}

// The initializers read clock_ and cleanupPeriod_. This works because both are declared before
// ServerStartTime_ and cleanupTimer_, and members are initialized in declaration order.
RequestStats::RequestStats(StatOptions options)
    : clock_(*options.clock),
      cleanupPeriod_(options.cleanup_period),
      onCleanupDone_(std::move(options.on_cleanup_done)),
      ServerStartTime_(clock_.Now()),
      cleanupTimer_(clock_, cleanupPeriod_) {
  // worker_ and cleaner_ are guarded by stop_mu_, and Stop joins them under the same lock.
  MutexLock lock(stop_mu_);
  worker_ = std::thread([this] { aggregate(); });
  cleaner_ = std::thread([this] { cleanupLoop(); });
}

RequestStats::~RequestStats() { Stop(); }

// The queues are closed first so the worker can drain what remains and exit once all three report
// closed. The cancel makes cleanupLoop return. A second Stop blocks on the lock and then finds
// nothing joinable.
void RequestStats::Stop() {
  dataChanRequest_.Close();
  dataChanError_.Close();
  dataChanHTTPCode_.Close();
  stopping_.Cancel();
  MutexLock lock(stop_mu_);
  if (worker_.joinable()) worker_.join();
  if (cleaner_.joinable()) cleaner_.join();
}

void RequestStats::AddConcurrentCount() { TotalConcurrentCount_.fetch_add(1); }

uint64_t RequestStats::AddRequestCount(std::string_view page, int code, uint64_t num) {
  // The prefix check is case-sensitive. Such a call still releases the in-progress slot taken by
  // AddConcurrentCount but adds nothing to the total.
  if (page.starts_with("/debug")) {
    TotalConcurrentCount_.fetch_sub(1);
    return TotalRequestCount_.load();
  }
  // fetch_add returns the previous value. For example, a previous total of 2 with num 1 returns 3.
  const uint64_t total = TotalRequestCount_.fetch_add(num) + num;

  std::unique_ptr<RequestInfo> request = infoPool_.requestInfo.Get();
  request->URL = page;
  request->Code = code;
  request->Num = num;
  // A record is moved away only when a queue takes it; after Stop() it goes back to its pool.
  if (!dataChanRequest_.Send(std::move(request))) {
    infoPool_.requestInfo.Put(std::move(request));  // NOLINT(bugprone-use-after-move)
  }

  // A status code record is queued for every counted request, including 404s, which addRequest
  // leaves out of the page map.
  std::unique_ptr<HttpCodeInfo> http_code = infoPool_.httpCodeInfo.Get();
  http_code->URL = page;
  http_code->Code = code;
  http_code->Num = num;
  if (!dataChanHTTPCode_.Send(std::move(http_code))) {
    infoPool_.httpCodeInfo.Put(std::move(http_code));  // NOLINT(bugprone-use-after-move)
  }

  // The decrement comes after both sends, so a request still counts as in progress while it waits
  // on a full queue.
  TotalConcurrentCount_.fetch_sub(1);
  return total;
}

// Unlike AddRequestCount, this has no "/debug" exception and no change to the in-progress count.
uint64_t RequestStats::AddErrorCount(std::string_view page, const Status& err, uint64_t num) {
  const uint64_t total = TotalErrorCount_.fetch_add(num) + num;
  std::unique_ptr<ErrorInfo> error = infoPool_.errorInfo.Get();
  error->URL = page;
  error->ErrMsg = err.message();
  error->Num = num;
  if (!dataChanError_.Send(std::move(error))) {
    infoPool_.errorInfo.Put(std::move(error));  // NOLINT(bugprone-use-after-move)
  }
  return total;
}

uint64_t RequestStats::QueryIntervalRequstData(const std::string& key) const {
  return IntervalRequestData_.GetUint64(key).first;
}

uint64_t RequestStats::QueryIntervalErrorData(const std::string& key) const {
  return IntervalErrorData_.GetUint64(key).first;
}

StatReport RequestStats::Collect() const {
  return StatReport{
      .ServerStartTime = localDateTime(ServerStartTime_),
      .TotalRequestCount = TotalRequestCount_.load(),
      .TotalConcurrentCount = TotalConcurrentCount_.load(),
      .TotalErrorCount = TotalErrorCount_.load(),
      .IntervalRequestData = IntervalRequestData_.All(),
      .DetailRequestUrlData = DetailRequestURLData_.All(),
      .IntervalErrorData = IntervalErrorData_.All(),
      .DetailErrorPageData = DetailErrorPageData_.All(),
      .DetailErrorData = DetailErrorData_.All(),
      .DetailHttpCodeData = DetailHTTPCodeData_.All(),
  };
}

// Select returns an index into the n cases built this round, and queue_of maps that index back to
// a queue. An empty optional means the queue is closed and drained, so it is left out of later
// rounds. The loop ends when all three queues are closed and drained.
void RequestStats::aggregate() {
  enum Queue { kRequest, kError, kHttpCode };
  std::array<bool, 3> open = {true, true, true};
  std::array<Queue, 3> order = {kRequest, kError, kHttpCode};
  std::mt19937 random(std::random_device{}());
  while (open[kRequest] || open[kError] || open[kHttpCode]) {
    std::optional<std::unique_ptr<RequestInfo>> request;
    std::optional<std::unique_ptr<ErrorInfo>> error;
    std::optional<std::unique_ptr<HttpCodeInfo>> http_code;
    // Select takes the first ready case in list order, so a shuffled list picks at random
    // among the queues that hold records.
    std::shuffle(order.begin(), order.end(), random);
    // Only open queues get a case, so n is between 1 and 3, because the loop condition keeps at
    // least one queue open.
    std::array<sync::Case, 3> cases{};
    std::array<Queue, 3> queue_of{};
    size_t n = 0;
    for (Queue q : order) {
      if (!open[q]) continue;
      queue_of[n] = q;
      switch (q) {
        case kRequest:
          cases[n++] = sync::RecvCase(dataChanRequest_, &request);
          break;
        case kError:
          cases[n++] = sync::RecvCase(dataChanError_, &error);
          break;
        case kHttpCode:
          cases[n++] = sync::RecvCase(dataChanHTTPCode_, &http_code);
          break;
      }
    }
    const int ready = sync::Select(std::span<const sync::Case>(cases.data(), n));
    switch (queue_of[ready]) {
      case kRequest:
        if (!request) {
          open[kRequest] = false;  // closed and drained
          break;
        }
        // The record goes back to its pool only after its counts are added.
        addRequest(**request);
        infoPool_.requestInfo.Put(std::move(*request));
        break;
      case kError:
        if (!error) {
          open[kError] = false;
          break;
        }
        addError(**error);
        infoPool_.errorInfo.Put(std::move(*error));
        break;
      case kHttpCode:
        if (!http_code) {
          open[kHttpCode] = false;
          break;
        }
        addHttpCode(**http_code);
        infoPool_.httpCodeInfo.Put(std::move(*http_code));
        break;
    }
  }
}

void RequestStats::addRequest(const RequestInfo& info) {
  // 404 responses are left out of the page map but still counted in the minute map and the status
  // code map.
  if (EnableDetailRequestData_ && info.Code != 404) {
    addTo(DetailRequestURLData_, lowerAscii(info.URL), info.Num);
  }
  // The minute of aggregation, not of the request.
  addTo(IntervalRequestData_, MinuteKey(clock_.Now()), info.Num);
}

void RequestStats::addError(const ErrorInfo& info) {
  addTo(DetailErrorPageData_, lowerAscii(info.URL), info.Num);
  addTo(DetailErrorData_, info.ErrMsg, info.Num);
  addTo(IntervalErrorData_, MinuteKey(clock_.Now()), info.Num);
}

void RequestStats::addHttpCode(const HttpCodeInfo& info) {
  // The code is stored as decimal text; for example, 404 becomes the key "404".
  addTo(DetailHTTPCodeData_, std::to_string(info.Code), info.Num);
}

void RequestStats::cleanupLoop() {
  for (;;) {
    // The stop case comes first, so when cancellation and a due timer are both ready, the loop
    // returns without running a cleanup.
    if (sync::Select({sync::DoneCase(stopping_), sync::TimerCase(cleanupTimer_)}) == 0) return;
    cleanup();
    // The callback runs on the cleaner thread after both maps are pruned.
    if (onCleanupDone_) onCleanupDone_();
    // The next run comes a whole period after this one ended, however long it took.
    cleanupTimer_.Reset(cleanupPeriod_);
  }
}

void RequestStats::cleanup() {
  // Formatting now as a minute key and parsing it back drops the seconds, so pruning measures age
  // from the start of the current minute.
  const std::optional<sync::WallTime> now = ParseMinuteKey(MinuteKey(clock_.Now()));
  if (!now) return;  // a year beyond four digits: no key could be older
  PruneIntervalData(IntervalRequestData_, *now);
  PruneIntervalData(IntervalErrorData_, *now);
}

}  // namespace halyard::base
