/*
 * Sends mail and HTTP callbacks with bounded waits. QueueMail hands a mail to the mailer and
 * counts it only when that succeeds. PostCallback limits how many callbacks run at once with a
 * channel used as a counting semaphore: a token sent is a slot taken, and a token received gives
 * the slot back. The current CallbackSlots sits in a process-wide Module behind a mutex. Each post
 * copies the shared pointer once, so it acquires and releases on the same object even if
 * SetCallbackLimitsForTesting swaps in new limits midway. One deadline covers both the wait for a
 * slot and the HTTP post.
 */
#include "server/handle/notify.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "libs/httpclient/post.h"
#include "libs/log.h"
#include "libs/mailer/mailer.h"
#include "libs/sync/chan.h"
#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "libs/thread_annotations.h"
#include "server/handle/metrics.h"

namespace halyard::server::handle {
namespace {

// The slots of the running callbacks: a token in the channel is a callback being posted.
class CallbackSlots {
 public:
  // The channel's capacity is the number of slots. It is clamped to at least 1, so max_running 0
  // still lets one callback run instead of refusing every callback.
  explicit CallbackSlots(const CallbackLimits& limits)
      : limits_(limits), tokens_(std::max<size_t>(limits.max_running, 1)) {}

  const CallbackLimits& limits() const { return limits_; }

  // Takes a slot, waiting at most `wait`; false when none came free.
  bool Acquire(std::chrono::milliseconds wait) {
    // The fast path needs no timer: if a slot is free, the token goes in at once. Only when the
    // channel is full is a context built that expires after `wait`.
    if (tokens_.TrySend(true)) return true;
    const sync::Context ctx = sync::WithTimeout(sync::Context(), sync::RealClock(), wait);
    return tokens_.Send(true, ctx);
  }
  // Tokens are interchangeable, so taking out any one of them frees a slot. TryRecv does not
  // block.
  void Release() { (void)tokens_.TryRecv(); }

 private:
  // Copied by value, so the limits stay fixed for the life of these slots even if the caller's
  // struct changes.
  const CallbackLimits limits_;
  sync::Chan<bool> tokens_;
};

struct Module {
  Mutex mu;
  std::shared_ptr<CallbackSlots> slots GUARDED_BY(mu) =
      std::make_shared<CallbackSlots>(CallbackLimits{});
};

Module& module() {
  // Created with new and never deleted, so the module outlives static destruction, and callbacks
  // still running at exit do not touch a destroyed mutex.
  static Module* const instance = new Module();
  return *instance;
}

// Returns a copy of the pointer taken under the lock. The caller keeps that CallbackSlots alive
// for the whole post, even if the module's pointer is replaced meanwhile.
std::shared_ptr<CallbackSlots> currentSlots() {
  Module& m = module();
  MutexLock lock(m.mu);
  return m.slots;
}

// Gives the slot back however the post ends.
class SlotRelease {
 public:
  explicit SlotRelease(CallbackSlots& slots) : slots_(slots) {}
  ~SlotRelease() { slots_.Release(); }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

 private:
  CallbackSlots& slots_;
};

}  // namespace

Status QueueMail(const std::vector<std::string>& to, const std::string& subject,
                 const std::string& content) {
  Status s = mailer::SendMail(to, subject, content);
  if (s.ok()) CountMailQueued();
  return s;
}

Status PostCallback(const std::string& url, const std::string& data) {
  const std::shared_ptr<CallbackSlots> slots = currentSlots();
  const CallbackLimits& limits = slots->limits();
  // The deadline is taken before waiting for a slot, so the time spent waiting counts against the
  // callback's whole time-out.
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  // A slot wait longer than the time-out is capped at the time-out. For example, slot_wait 60 s
  // with timeout 30 s waits at most 30 s.
  if (!slots->Acquire(std::min(limits.slot_wait, limits.timeout))) {
    Status refused = Status::Error(
        fmt::format("callback refused: {} callbacks are running, none ended within {} ms",
                    limits.max_running, limits.slot_wait.count()));
    LOGF("post url {} refused: {}", url, refused.message());
    CountCallbackRefused();
    return refused;
  }
  const SlotRelease release(*slots);
  httpclient::PostOptions options;
  // The post gets whatever time is left, rounded up to whole milliseconds. With timeout 30000 ms
  // and a slot found after 800 ms, the client gets 29200 ms. If the wait used up all the time, it
  // gets 1 ms instead of zero or a negative value.
  options.timeout = std::max(
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
      std::chrono::milliseconds(1));
  Status s = httpclient::PostJSON(url, data, options);
  CountCallback(s);
  return s;
}

void SetCallbackLimitsForTesting(const CallbackLimits& limits) {
  Module& m = module();
  // The new slots are built outside the lock, so the lock is held only for the pointer swap.
  // Callbacks already running keep the old slots through their own copies.
  auto slots = std::make_shared<CallbackSlots>(limits);
  MutexLock lock(m.mu);
  m.slots = std::move(slots);
}

}  // namespace halyard::server::handle
