/*
 * Tests Storage: what each method returns for present and absent keys, whether Range stops early
 * and allows changes to the map from inside its callback, and the map's state after concurrent
 * writers, readers and walkers.
 */
#include "libs/base/storage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace halyard::base {
namespace {

TEST(Storage, OperationsOnPresentAndAbsentKeys) {
  Storage s;
  EXPECT_EQ(s.GetUint64("a"), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(s.Load("a"), std::nullopt);
  EXPECT_FALSE(s.Exists("a"));

  EXPECT_EQ(s.LoadOrStore("a", 5), std::make_pair(uint64_t{5}, false));  // stored
  EXPECT_EQ(s.LoadOrStore("a", 9), std::make_pair(uint64_t{5}, true));   // kept
  s.Store("b", 0);  // a zero count is still an entry
  EXPECT_EQ(s.GetUint64("b"), std::make_pair(uint64_t{0}, true));
  EXPECT_TRUE(s.Exists("b"));
  EXPECT_EQ(s.Len(), 2u);

  s.Delete("a");
  s.Delete("missing");
  EXPECT_EQ(s.All(), (std::map<std::string, uint64_t>{{"b", 0}}));
}

TEST(Storage, RangeStopsEarlyAndMayChangeTheMap) {
  Storage s;
  // There are four keys, and the callback returns false at "b".
  for (const char* key : {"a", "b", "c", "d"}) s.Store(key, 1);
  std::vector<std::string> seen;
  s.Range([&](const std::string& key, uint64_t) {
    seen.push_back(key);
    s.Delete(key);  // the walk holds no lock, so this must not deadlock
    return key != "b";
  });
  // Range stops after "b", so "c" and "d" are never visited or deleted.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.All(), (std::map<std::string, uint64_t>{{"c", 1}, {"d", 1}}));
}

TEST(Storage, ConcurrentWritersReadersAndWalkers) {
  Storage s;
  constexpr int kWriters = 4;
  constexpr int kKeys = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // Each writer uses its own key prefix, so no two threads share a key.
    threads.emplace_back([&s, w] {
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = std::to_string(w) + "/" + std::to_string(i);
        s.Store(key, i);
        // Odd i values are deleted, leaving 100 keys per writer.
        if (i % 2 == 1) s.Delete(key);
      }
    });
  }
  threads.emplace_back([&s] {
    for (int i = 0; i < 100; ++i) {
      size_t walked = 0;
      // The callback always returns true, so each walk covers the whole copy.
      s.Range([&](const std::string&, uint64_t) { return ++walked > 0; });
      (void)s.Len();
      (void)s.All();
    }
  });
  for (auto& t : threads) t.join();
  // 4 writers × 200 keys / 2 = 400 keys remain.
  EXPECT_EQ(s.Len(), static_cast<size_t>(kWriters * kKeys / 2));
}

}  // namespace
}  // namespace halyard::base
