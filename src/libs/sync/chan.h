// Chan<T>: a channel of fixed capacity between threads, FIFO. Capacity 0 is a hand-off: Send
// returns only once a receiver has taken the value. Close() ends sending; what is buffered can
// still be received. Movable-only T works; a value is moved from only when it is delivered.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "libs/sync/context.h"
#include "libs/sync/select.h"

namespace halyard::sync {

template <class T>
class Chan;

// A Select case that receives from `chan` into `*out`: ready when a value arrives (then `*out`
// holds it) or the channel is closed and drained (then `*out` is nullopt).
template <class T>
Case RecvCase(Chan<T>& chan, std::optional<T>* out);

// A Select case that sends `*value` on `chan`: ready when a receiver or a buffer slot takes it
// (`*value` is moved from, `*sent` = true) or the channel is closed (`*value` is left alone,
// `*sent` = false). `sent` may be null.
template <class T>
Case SendCase(Chan<T>& chan, T* value, bool* sent = nullptr);

namespace internal {
template <class T>
struct ChanOps;
}

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity)
      : capacity_(capacity),
        buffer_(capacity > 0 ? std::make_unique<std::optional<T>[]>(capacity) : nullptr) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is buffered or taken by a receiver (true), or the channel is closed
  // (false; the value is not delivered). Thread-safe, like every method.
  bool Send(T&& value) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (closed_) return false;
      if (trySendLocked(value)) return true;
    }
    bool sent = false;
    const Case c = SendCase(*this, &value, &sent);
    internal::RunSelect({&c, 1}, internal::SelectMode::kBlockingAfterTry);
    return sent;
  }
  bool Send(const T& value) {
    T copy(value);
    return Send(std::move(copy));
  }
  // Like Send, but false also when `ctx` is done first (checked first); then the value is not
  // delivered and an rvalue `value` is left unmoved.
  bool Send(T&& value, const Context& ctx) {
    bool sent = false;
    const Case cases[] = {DoneCase(ctx), SendCase(*this, &value, &sent)};
    return internal::RunSelect(cases, internal::SelectMode::kBlocking) == 1 && sent;
  }
  bool Send(const T& value, const Context& ctx) {
    T copy(value);
    return Send(std::move(copy), ctx);
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() EXCLUDES(mu_) {
    std::optional<T> out;
    {
      MutexLock lock(mu_);
      if (tryRecvLocked(&out)) return out;
    }
    const Case c = RecvCase(*this, &out);
    internal::RunSelect({&c, 1}, internal::SelectMode::kBlockingAfterTry);
    return out;
  }
  // Like Recv, but nullopt also when `ctx` is done first (checked first); see ctx.Err().
  std::optional<T> Recv(const Context& ctx) {
    std::optional<T> out;
    const Case cases[] = {DoneCase(ctx), RecvCase(*this, &out)};
    if (internal::RunSelect(cases, internal::SelectMode::kBlocking) == 0) return std::nullopt;
    return out;
  }

  // Sends without blocking: true when a buffer slot or a receiver blocked in Recv or Select took
  // the value (on a capacity-0 channel only the latter). An rvalue is moved from only on success.
  bool TrySend(T&& value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return !closed_ && trySendLocked(value);
  }
  bool TrySend(const T& value) {
    T copy(value);
    return TrySend(std::move(copy));
  }
  // Receives without blocking: a buffered value or one from a blocked sender; else nullopt.
  std::optional<T> TryRecv() EXCLUDES(mu_) {
    std::optional<T> out;
    MutexLock lock(mu_);
    tryRecvLocked(&out);
    return out;
  }

  // Closes the channel: later sends fail, blocked senders return false, receivers drain the
  // buffer and then get nullopt. Wakes everybody. Idempotent.
  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    while (WaitNode* node = receivers_.front()) {
      receivers_.Remove(node);
      if (node->waiter->TryClaim(node->index)) {
        static_cast<std::optional<T>*>(node->data)->reset();
        node->waiter->Wake();
      }
    }
    while (WaitNode* node = senders_.front()) {
      senders_.Remove(node);
      if (node->waiter->TryClaim(node->index)) {
        node->ok = false;
        node->waiter->Wake();
      }
    }
  }

  bool Closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }
  // The number of buffered values.
  size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return size_;
  }
  size_t Capacity() const { return capacity_; }

 private:
  friend struct internal::ChanOps<T>;

  // Hands `value` to the first parked receiver that can still be claimed, else buffers it.
  // Moves from `value` only on success. REQUIRES: !closed_.
  bool trySendLocked(T& value) REQUIRES(mu_) {
    // Receivers park only while the buffer is empty, so handing over directly keeps FIFO order.
    while (WaitNode* node = receivers_.front()) {
      receivers_.Remove(node);
      // A receiver already claimed by another case of its Select just drops out of the queue.
      if (node->waiter->TryClaim(node->index)) {
        *static_cast<std::optional<T>*>(node->data) = std::move(value);
        node->waiter->Wake();
        return true;
      }
    }
    if (size_ == capacity_) return false;
    size_t tail = head_ + size_;
    if (tail >= capacity_) tail -= capacity_;
    buffer_[tail] = std::move(value);
    ++size_;
    return true;
  }

  // Takes a buffered value (refilling the buffer from the first parked sender), else a parked
  // sender's value; at a closed empty channel sets nullopt. False when it would block.
  bool tryRecvLocked(std::optional<T>* out) REQUIRES(mu_) {
    if (size_ > 0) {
      *out = std::move(buffer_[head_]);
      buffer_[head_].reset();
      if (++head_ == capacity_) head_ = 0;
      --size_;
      if (WaitNode* node = claimSenderLocked()) {
        size_t tail = head_ + size_;
        if (tail >= capacity_) tail -= capacity_;
        buffer_[tail] = std::move(*static_cast<T*>(node->data));
        ++size_;
        node->ok = true;
        node->waiter->Wake();
      }
      return true;
    }
    if (WaitNode* node = claimSenderLocked()) {
      *out = std::move(*static_cast<T*>(node->data));
      node->ok = true;
      node->waiter->Wake();
      return true;
    }
    if (closed_) {
      out->reset();
      return true;
    }
    return false;
  }

  // Unlinks and returns the first parked sender that could be claimed, or null.
  WaitNode* claimSenderLocked() REQUIRES(mu_) {
    while (WaitNode* node = senders_.front()) {
      senders_.Remove(node);
      if (node->waiter->TryClaim(node->index)) return node;
    }
    return nullptr;
  }

  const size_t capacity_;
  const std::unique_ptr<std::optional<T>[]> buffer_ GUARDED_BY(mu_);  // a ring of capacity_
  mutable Mutex mu_;
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t size_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  WaitList receivers_ GUARDED_BY(mu_);  // parked receive cases; non-empty only while size_ == 0
  WaitList senders_ GUARDED_BY(mu_);  // parked send cases; non-empty only while size_ == capacity_
};

namespace internal {

// The Select case operations of channels; "Locked" ones run with chan.mu_ held by the engine.
template <class T>
struct ChanOps {
  static Chan<T>& chan(const Case& c) { return *static_cast<Chan<T>*>(c.source); }
  static std::optional<T>* out(const Case& c) { return static_cast<std::optional<T>*>(c.data); }
  static void reportSent(const Case& c, bool sent) {
    if (c.extra != nullptr) *static_cast<bool*>(c.extra) = sent;
  }

  static Mutex* GetMutex(const Case& c) { return &chan(c).mu_; }
  static void PlanLocked(const Case&, WaitPlan&) {}
  // The Select engine takes chan.mu_ through GetMutex, a Mutex* of a type-erased case, before it
  // calls the operations below, so the analysis cannot see that the lock they need is held.

  static bool RecvTryNow(const Case& c) {
    MutexLock lock(chan(c).mu_);
    return chan(c).tryRecvLocked(out(c));
  }
  static bool RecvTryLocked(const Case& c) NO_THREAD_SAFETY_ANALYSIS {
    return chan(c).tryRecvLocked(out(c));
  }
  static void RecvLink(const Case& c, WaitNode& node) NO_THREAD_SAFETY_ANALYSIS {
    node.data = c.data;
    chan(c).receivers_.PushBack(&node);
  }
  static void RecvUnlink(const Case& c, WaitNode& node) NO_THREAD_SAFETY_ANALYSIS {
    if (node.linked) chan(c).receivers_.Remove(&node);
  }
  static void RecvFinish(const Case&, const WaitNode&) {}

  static bool SendTryNow(const Case& c) {
    MutexLock lock(chan(c).mu_);
    return SendTryLocked(c);
  }
  static bool SendTryLocked(const Case& c) NO_THREAD_SAFETY_ANALYSIS {
    Chan<T>& ch = chan(c);
    if (ch.closed_) {
      reportSent(c, false);
      return true;
    }
    if (!ch.trySendLocked(*static_cast<T*>(c.data))) return false;
    reportSent(c, true);
    return true;
  }
  static void SendLink(const Case& c, WaitNode& node) NO_THREAD_SAFETY_ANALYSIS {
    node.data = c.data;
    node.ok = false;
    chan(c).senders_.PushBack(&node);
  }
  static void SendUnlink(const Case& c, WaitNode& node) NO_THREAD_SAFETY_ANALYSIS {
    if (node.linked) chan(c).senders_.Remove(&node);
  }
  static void SendFinish(const Case& c, const WaitNode& node) { reportSent(c, node.ok); }

  static constexpr CaseOps kRecv = {&RecvTryNow, &GetMutex,   &PlanLocked, &RecvTryLocked,
                                    &RecvLink,   &RecvUnlink, &RecvFinish};
  static constexpr CaseOps kSend = {&SendTryNow, &GetMutex,   &PlanLocked, &SendTryLocked,
                                    &SendLink,   &SendUnlink, &SendFinish};
};

}  // namespace internal

template <class T>
Case RecvCase(Chan<T>& chan, std::optional<T>* out) {
  return Case{&internal::ChanOps<T>::kRecv, &chan, out};
}

template <class T>
// NOLINTNEXTLINE(readability-non-const-parameter): stored as the case's void* result slot.
Case SendCase(Chan<T>& chan, T* value, bool* sent) {
  return Case{&internal::ChanOps<T>::kSend, &chan, value, sent};
}

}  // namespace halyard::sync
