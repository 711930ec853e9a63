#include "libs/sync/on_demand_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libs/sync/context.h"
#include "libs/sync/select.h"

namespace halyard::sync {
namespace {

struct Seen {
  Mutex mu;
  std::vector<int> values GUARDED_BY(mu);
  void add(int v) {
    MutexLock lock(mu);
    values.push_back(v);
  }
  std::vector<int> all() {
    MutexLock lock(mu);
    return values;
  }
};

TEST(OnDemandQueueTest, HandlesInOrderOnlyOnceStartedAndLeavesWhenIdle) {
  Seen seen;
  OnDemandQueue<int> queue(4, [&](int v) { seen.add(v); });
  for (int i = 0; i < 3; i++) ASSERT_TRUE(queue.Send(i));
  queue.Wait();  // no worker before Start
  EXPECT_TRUE(seen.all().empty());
  queue.Start();
  // Senders outrun the worker and wait on the full queue; every wait for idleness in between
  // must end, as the worker leaves whenever the queue runs dry.
  for (int i = 3; i < 200; i++) {
    ASSERT_TRUE(queue.Send(i));
    if (i % 50 == 0) queue.Wait();
  }
  queue.Wait();
  std::vector<int> want;
  for (int i = 0; i < 200; i++) want.push_back(i);
  EXPECT_EQ(seen.all(), want);
}

TEST(OnDemandQueueTest, CloseHandlesWhatIsQueuedAndRefusesMore) {
  Seen seen;
  const Context release = WithCancel(Context());
  {
    OnDemandQueue<int> queue(8, [&](int v) {
      if (v == 0) Select({DoneCase(release)});
      seen.add(v);
    });
    queue.Start();
    for (int i = 0; i < 5; i++) ASSERT_TRUE(queue.Send(i));
    queue.Close();
    EXPECT_FALSE(queue.Send(5));
    release.Cancel();
  }  // the destructor waits for the queued values
  EXPECT_EQ(seen.all(), (std::vector<int>{0, 1, 2, 3, 4}));
}

// Many senders against a worker that comes and goes: nothing is lost between the worker's last
// look at the queue and its end.
TEST(OnDemandQueueTest, NoValueIsStrandedWhenTheWorkerLeaves) {
  std::atomic<int> handled{0};
  OnDemandQueue<int> queue(2, [&](int) { handled.fetch_add(1); });
  queue.Start();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; t++) {
    senders.emplace_back([&] {
      for (int i = 0; i < 500; i++) ASSERT_TRUE(queue.Send(i));
    });
  }
  for (std::thread& s : senders) s.join();
  queue.Wait();
  EXPECT_EQ(handled.load(), 2000);
}

}  // namespace
}  // namespace halyard::sync
