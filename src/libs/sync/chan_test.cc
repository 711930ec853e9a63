/*
 * Exercises Chan with real threads. A helper thread blocks in Send or Recv while the main thread
 * sleeps briefly and checks that the call has not returned; it then performs the matching
 * operation and joins. The tests cover capacity-0 hand-off, full buffers at several capacities,
 * refilling from a blocked sender in FIFO order, Close waking receivers and failing senders,
 * movable-only values, and cancellation through Context. Sleeps only show that something has not
 * happened yet. Positive outcomes are awaited by join or by polling with eventually.
 */
#include "libs/sync/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "libs/sync/context.h"

namespace halyard::sync {
namespace {

using std::chrono::milliseconds;

// Long enough for a thread that is not blocked to finish its call, short enough to keep the
// suite quick. Only ever used to show that something has NOT happened yet.
constexpr milliseconds kSettle{30};

// Retries `attempt` until it returns true or two seconds pass; the result of the last try.
template <class F>
bool eventually(F attempt) {
  // Measured on steady_clock, so changes to the wall clock cannot shorten or stretch the
  // two-second limit.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!attempt()) {
    // Checked only after a failed attempt, so at least one attempt always runs.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(ChanTest, HandOffSendWaitsForTheReceiver) {
  Chan<int> chan(0);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(chan.Send(7));
    returned = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(returned) << "a capacity-0 Send returned before any receive";
  // A capacity-0 channel has no buffer, so Size stays 0 while the value waits in the sender's
  // parked case.
  EXPECT_EQ(chan.Size(), 0u);
  EXPECT_EQ(chan.Recv(), 7);
  sender.join();
  EXPECT_TRUE(returned);
}

TEST(ChanTest, HandOffTrySendNeedsABlockedReceiver) {
  Chan<int> chan(0);
  EXPECT_FALSE(chan.TrySend(1)) << "nobody receives";
  EXPECT_EQ(chan.TryRecv(), std::nullopt) << "nobody sends";

  std::optional<int> got;
  std::thread receiver([&] { got = chan.Recv(); });
  // TrySend succeeds only once the receiver thread has parked in Recv, so it is retried until that
  // has happened.
  EXPECT_TRUE(eventually([&] { return chan.TrySend(5); }));
  receiver.join();
  EXPECT_EQ(got, 5);

  std::thread sender([&] { EXPECT_TRUE(chan.Send(9)); });
  std::optional<int> taken;
  // TryRecv can take a value straight from a parked sender even at capacity 0, so polling it waits
  // for the sender to block.
  EXPECT_TRUE(eventually([&] { return (taken = chan.TryRecv()).has_value(); }));
  sender.join();
  EXPECT_EQ(taken, 9);
}

class ChanCapacityTest : public testing::TestWithParam<size_t> {};

TEST_P(ChanCapacityTest, FullChannelBlocksTheNextSendUntilAReceive) {
  const size_t capacity = GetParam();
  Chan<int> chan(capacity);
  EXPECT_EQ(chan.Capacity(), capacity);
  // Each Send returns at once while a slot is free: values 0 to capacity-1 fill the ring.
  for (size_t i = 0; i < capacity; ++i) ASSERT_TRUE(chan.Send(static_cast<int>(i)));
  EXPECT_EQ(chan.Size(), capacity);
  EXPECT_FALSE(chan.TrySend(-1)) << "the buffer is full";

  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(chan.Send(static_cast<int>(capacity)));
    returned = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(returned) << "Send number capacity+1 did not block";
  // Receiving 0 frees a slot, and tryRecvLocked moves the parked sender's value into it before
  // waking that sender, so the sender's Send returns true.
  EXPECT_EQ(chan.Recv(), 0);
  sender.join();
  EXPECT_EQ(chan.Size(), capacity) << "the blocked sender refilled the freed slot";
  // With capacity 3, the ring held 0, 1 and 2, and the blocked sender appended 3 after 0 left, so
  // 1, 2 and 3 come out in that order.
  for (size_t i = 1; i <= capacity; ++i) EXPECT_EQ(chan.Recv(), static_cast<int>(i)) << "FIFO";
  EXPECT_EQ(chan.TryRecv(), std::nullopt);
}

// Capacity 0 is left out: a blocked Send there has no buffer to refill, and the hand-off tests
// cover that case.
INSTANTIATE_TEST_SUITE_P(Capacities, ChanCapacityTest, testing::Values(1, 3, 8));

TEST(ChanTest, CloseLetsReceiversDrainTheBuffer) {
  Chan<int> chan(4);
  ASSERT_TRUE(chan.Send(1));
  ASSERT_TRUE(chan.Send(2));
  chan.Close();
  chan.Close();  // idempotent
  EXPECT_TRUE(chan.Closed());
  EXPECT_FALSE(chan.Send(3));
  EXPECT_FALSE(chan.TrySend(3));
  EXPECT_EQ(chan.Recv(), 1);
  EXPECT_EQ(chan.TryRecv(), 2);
  // With the two buffered values drained, the closed channel answers nullopt at once instead of
  // blocking.
  EXPECT_EQ(chan.Recv(), std::nullopt);
  // The Context overload also sees the closed, drained channel as ready and returns nullopt.
  EXPECT_EQ(chan.Recv(Context::Background()), std::nullopt);
}

TEST(ChanTest, CloseWakesBlockedReceivers) {
  Chan<int> chan(0);
  std::thread receivers[3];
  std::atomic<int> got_nullopt{0};
  for (std::thread& receiver : receivers) {
    receiver = std::thread([&] {
      if (!chan.Recv().has_value()) ++got_nullopt;
    });
  }
  // Lets the receivers park before Close. A receiver that arrives later still finds the channel
  // closed and empty and gets nullopt, so the count of three holds either way.
  std::this_thread::sleep_for(kSettle);
  chan.Close();
  for (std::thread& receiver : receivers) receiver.join();
  EXPECT_EQ(got_nullopt, 3);
}

class ChanCloseSenderTest : public testing::TestWithParam<size_t> {};

TEST_P(ChanCloseSenderTest, CloseFailsBlockedSendersWithoutDelivering) {
  const size_t capacity = GetParam();
  Chan<int> chan(capacity);
  // Fills the buffer so each later Send must park; at capacity 0 the channel counts as full from
  // the start.
  for (size_t i = 0; i < capacity; ++i) ASSERT_TRUE(chan.Send(100));
  std::thread senders[2];
  std::atomic<int> failed{0};
  for (std::thread& sender : senders) {
    sender = std::thread([&] {
      if (!chan.Send(1)) ++failed;
    });
  }
  std::this_thread::sleep_for(kSettle);
  chan.Close();
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(failed, 2);
  for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(chan.Recv(), 100);
  // Close wakes the parked senders with ok false, so neither 1 was buffered or handed over, and
  // only the 100s remain.
  EXPECT_EQ(chan.Recv(), std::nullopt) << "a failed send delivered its value";
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChanCloseSenderTest, testing::Values(0, 1));

TEST(ChanTest, MovableOnlyValues) {
  Chan<std::unique_ptr<int>> chan(1);
  ASSERT_TRUE(chan.Send(std::make_unique<int>(1)));
  auto second = std::make_unique<int>(2);
  // The one-slot buffer is full, and trySendLocked moves from its argument only on success, so
  // second still owns 2.
  EXPECT_FALSE(chan.TrySend(std::move(second)));
  ASSERT_NE(second, nullptr) << "a failed TrySend must not consume the value";
  EXPECT_EQ(*chan.Recv().value(), 1);

  Chan<std::unique_ptr<int>> hand_off(0);
  // Send takes an rvalue reference, so the pointer is moved out only when the receiver takes the
  // value.
  std::thread sender([&] { EXPECT_TRUE(hand_off.Send(std::move(second))); });
  std::optional<std::unique_ptr<int>> got = hand_off.Recv();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 2);
}

TEST(ChanTest, RecvCancelledByContext) {
  Chan<int> chan(0);
  Context ctx = WithCancel(Context::Background());
  std::optional<int> got = 1;
  std::thread receiver([&] { got = chan.Recv(ctx); });
  std::this_thread::sleep_for(kSettle);
  ctx.Cancel();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(ctx.Err(), CanceledError());
  // The cancelled Recv unlinked its parked case, so no receiver is waiting and a capacity-0
  // TrySend has nobody to hand to.
  EXPECT_FALSE(chan.TrySend(1)) << "the cancelled receiver is gone";
}

TEST(ChanTest, SendCancelledByContextDoesNotDeliver) {
  // At capacity 0 the Send parks for lack of a receiver; capacity 2 is filled first, so the Send
  // parks there too.
  for (size_t capacity : {0, 2}) {
    SCOPED_TRACE(capacity);
    Chan<std::unique_ptr<int>> chan(capacity);
    for (size_t i = 0; i < capacity; ++i) ASSERT_TRUE(chan.Send(std::make_unique<int>(0)));
    Context ctx = WithCancel(Context::Background());
    auto value = std::make_unique<int>(1);
    bool sent = true;
    std::thread sender([&] { sent = chan.Send(std::move(value), ctx); });
    std::this_thread::sleep_for(kSettle);
    ctx.Cancel();
    sender.join();
    EXPECT_FALSE(sent);
    // The context overload binds value by reference and moves it only on delivery, so the
    // cancelled call leaves the pointer set.
    EXPECT_NE(value, nullptr) << "the undelivered value stays with the caller";
    EXPECT_EQ(chan.Size(), capacity);
    for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(*chan.TryRecv().value(), 0);
    EXPECT_EQ(chan.TryRecv(), std::nullopt);
  }
}

TEST(ChanTest, DoneContextWinsOverAReadyOperation) {
  Chan<int> chan(1);
  Context ctx = WithCancel(Context::Background());
  ctx.Cancel();
  // The context is already done and is the first case of the select, so it wins although the
  // buffer has a free slot.
  EXPECT_FALSE(chan.Send(1, ctx));
  EXPECT_EQ(chan.Size(), 0u);
  ASSERT_TRUE(chan.Send(2));
  // A buffered 2 is ready, yet the done context still wins; the value stays for the next Recv.
  EXPECT_EQ(chan.Recv(ctx), std::nullopt);
  EXPECT_EQ(chan.Recv(Context::Background()), 2);
}

}  // namespace
}  // namespace halyard::sync
