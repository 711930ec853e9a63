// Many producers and many consumers on shared channels: every value arrives exactly once, in
// each producer's order, and a send reports true exactly when its value was delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "libs/sync/chan.h"
#include "libs/sync/context.h"
#include "libs/sync/select.h"

namespace halyard::sync {
namespace {

// Checks that `received` (one list per consumer) holds each of 0..total-1 exactly once, and that
// each consumer saw the values of one producer (value / per_producer) in increasing order.
void expectExactlyOnce(const std::vector<std::vector<int>>& received, int total, int per_producer) {
  // How many times each value was received, over all consumers; each must end at exactly 1.
  std::vector<int> seen(total, 0);
  for (const std::vector<int>& values : received) {
    // The highest value this consumer has seen from each producer, indexed by value /
    // per_producer. For example, total 8000 with per_producer 2000 gives 5 slots, covering
    // producers 0 to 3.
    std::vector<int> last(total / per_producer + 1, -1);
    for (int value : values) {
      ASSERT_GE(value, 0);
      ASSERT_LT(value, total);
      ++seen[value];
      // Order is checked per consumer only. Several consumers split a producer's stream, but each
      // consumer's share of it must rise.
      EXPECT_GT(value, last[value / per_producer]) << "out of its producer's order";
      last[value / per_producer] = value;
    }
  }
  for (int value = 0; value < total; ++value) {
    ASSERT_EQ(seen[value], 1) << "value " << value;
  }
}

struct Shape {
  size_t capacity;
  int producers;
  int consumers;
  int per_producer;
};

class ChanStressTest : public testing::TestWithParam<Shape> {};

TEST_P(ChanStressTest, EveryValueArrivesExactlyOnce) {
  const Shape shape = GetParam();
  Chan<int> chan(shape.capacity);
  std::vector<std::vector<int>> received(shape.consumers);
  std::vector<std::thread> consumers;
  consumers.reserve(shape.consumers);
  for (int c = 0; c < shape.consumers; ++c) {
    // Each consumer runs until Recv yields nullopt, which comes once the channel is closed and
    // drained.
    consumers.emplace_back([&, c] {
      while (std::optional<int> value = chan.Recv()) received[c].push_back(*value);
    });
  }
  std::vector<std::thread> producers;
  producers.reserve(shape.producers);
  for (int p = 0; p < shape.producers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < shape.per_producer; ++i) {
        const int value = p * shape.per_producer + i;
        // Mix blocking and non-blocking sends.
        if (i % 3 == 0 && chan.TrySend(value)) continue;
        EXPECT_TRUE(chan.Send(value));
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  // Closes only after every producer has joined, so no Send overlaps the close and each one is
  // expected to succeed.
  chan.Close();
  for (std::thread& consumer : consumers) consumer.join();
  expectExactlyOnce(received, shape.producers * shape.per_producer, shape.per_producer);
}

// The shapes cover unbuffered, capacity 1 and capacity 16 channels with many peers on both sides,
// then one producer with six consumers and six producers with one consumer.
INSTANTIATE_TEST_SUITE_P(Shapes, ChanStressTest,
                         testing::Values(Shape{0, 4, 4, 2000}, Shape{1, 4, 4, 2000},
                                         Shape{16, 4, 4, 2000}, Shape{0, 1, 6, 2000},
                                         Shape{4, 6, 1, 1000}));

TEST(SelectStressTest, ProducersAndConsumersSelectingOverTwoChannels) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 1500;
  // One buffered channel and one unbuffered, so values reach consumers both through the buffer and
  // by direct hand-off inside Select.
  Chan<int> a(4);
  Chan<int> b(0);
  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::thread> consumers;
  consumers.reserve(kConsumers);
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      Chan<int>* open[] = {&a, &b};
      size_t open_count = 2;
      while (open_count > 0) {
        std::optional<int> values[2];
        std::vector<Case> cases;
        // The case list is rebuilt each round from the open channels, so index i of `values`
        // always matches `open[i]`.
        for (size_t i = 0; i < open_count; ++i) cases.push_back(RecvCase(*open[i], &values[i]));
        const int chosen = Select(cases);
        if (values[chosen].has_value()) {
          received[c].push_back(*values[chosen]);
        } else {
          // The last open channel moves into the closed one's slot. For example, if a closes
          // first, open becomes {b} and open_count becomes 1.
          open[chosen] = open[--open_count];  // closed and drained
        }
      }
    });
  }
  std::vector<std::thread> producers;
  producers.reserve(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        int value = p * kPerProducer + i;
        bool sent = false;
        // Both send cases share `value` and `sent`; since Select completes only one case, exactly
        // one of them writes `sent`.
        EXPECT_GE(Select({SendCase(a, &value, &sent), SendCase(b, &value, &sent)}), 0);
        EXPECT_TRUE(sent);
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  a.Close();
  b.Close();
  for (std::thread& consumer : consumers) consumer.join();
  // A value can go through a or b, so the per-producer order is not kept across channels.
  std::vector<int> seen(static_cast<size_t>(kProducers) * kPerProducer, 0);
  for (const std::vector<int>& values : received) {
    for (int value : values) ++seen[value];
  }
  for (int value = 0; value < kProducers * kPerProducer; ++value) {
    ASSERT_EQ(seen[value], 1) << "value " << value;
  }
}

TEST(CancelStressTest, SendReportsDeliveryExactly) {
  // Run unbuffered and with capacity 2, so cancellation hits both direct hand-offs and buffered
  // sends.
  for (size_t capacity : {0, 2}) {
    SCOPED_TRACE(capacity);
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 100000;  // far more than fit before the cancel
    Chan<int> chan(capacity);
    Context ctx = WithCancel(Context::Background());
    std::vector<std::vector<int>> delivered(kProducers);
    std::vector<std::thread> producers;
    producers.reserve(kProducers);
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          const int value = p * kPerProducer + i;
          if (chan.Send(value, ctx)) delivered[p].push_back(value);
          // Stops the producer after the cancel even when its last Send still succeeded.
          if (ctx.Done()) return;
        }
      });
    }
    std::vector<std::vector<int>> received(2);
    std::vector<std::thread> consumers;
    consumers.reserve(2);
    for (int c = 0; c < 2; ++c) {
      consumers.emplace_back([&, c] {
        while (std::optional<int> value = chan.Recv()) received[c].push_back(*value);
      });
    }
    // Lets traffic flow on the real clock before cancelling, while producers still have values
    // left.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
    for (std::thread& producer : producers) producer.join();
    // Closing only after every producer has stopped lets consumers drain values that were buffered
    // with Send returning true.
    chan.Close();
    for (std::thread& consumer : consumers) consumer.join();

    std::vector<int> sent_values;
    std::vector<int> received_values;
    for (const auto& values : delivered)
      sent_values.insert(sent_values.end(), values.begin(), values.end());
    for (const auto& values : received)
      received_values.insert(received_values.end(), values.begin(), values.end());
    std::sort(sent_values.begin(), sent_values.end());
    std::sort(received_values.begin(), received_values.end());
    EXPECT_FALSE(sent_values.empty());
    // Sorted, the values whose Send returned true must match exactly the values received. A true
    // result without delivery, or a delivery reported as false, breaks the equality.
    EXPECT_EQ(sent_values, received_values);
  }
}

}  // namespace
}  // namespace halyard::sync
