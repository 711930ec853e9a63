// OwnerLoop: one owner thread that serves a hand-off queue of requests one at a time and runs a
// periodic tick. The first tick comes one period after start; a due tick goes before waiting
// requests, so a steady stream of them can't hold it off.
#pragma once

#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "libs/sync/chan.h"
#include "libs/sync/clock.h"
#include "libs/sync/select.h"
#include "libs/sync/timer.h"
#include "libs/thread_annotations.h"

namespace halyard::sync {

template <class Request>
class OwnerLoop {
 public:
  // Starts the owner thread at once: construct it after everything `handle` and `tick` use.
  OwnerLoop(const Clock& clock, Duration period, std::function<void(Request&)> handle,
            std::function<void()> tick)
      : clock_(clock),
        period_(period),
        handle_(std::move(handle)),
        tick_(std::move(tick)),
        ticker_(clock, period) {
    MutexLock lock(stop_mu_);
    owner_ = std::thread([this] { serve(); });
  }
  ~OwnerLoop() { Stop(); }
  OwnerLoop(const OwnerLoop&) = delete;
  OwnerLoop& operator=(const OwnerLoop&) = delete;

  // Waits until the owner takes `request`; false once stopped. Thread-safe.
  bool Send(Request request) { return requests_.Send(std::move(request)); }

  // Ends the owner thread once it has handled the request in hand and waits for it (from the
  // owner thread itself it only ends the loop). Idempotent, thread-safe.
  void Stop() EXCLUDES(stop_mu_) {
    requests_.Close();
    MutexLock lock(stop_mu_);
    if (owner_.joinable() && owner_.get_id() != std::this_thread::get_id()) owner_.join();
  }

 private:
  void serve() {
    for (;;) {
      std::optional<Request> request;
      const int ready = Select({TimerCase(ticker_), RecvCase(requests_, &request)});
      if (ready == 0) {
        tick_();
        rearm();
        continue;
      }
      if (!request) return;  // stopped
      handle_(*request);
    }
  }

  // A tick that fell due while the last one ran comes at once; the one after it a period later.
  void rearm() {
    const SteadyTime next = ticker_.deadline() + period_;
    const SteadyTime now = clock_.SteadyNow();
    ticker_.Reset(next > now ? next - now : Duration::zero());
  }

  const Clock& clock_;
  const Duration period_;
  const std::function<void(Request&)> handle_;
  const std::function<void()> tick_;
  Chan<Request> requests_{0};
  Timer ticker_;  // used by the owner thread only
  Mutex stop_mu_;
  std::thread owner_ GUARDED_BY(stop_mu_);
};

}  // namespace halyard::sync
