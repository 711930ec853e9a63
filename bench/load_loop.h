// The measuring loop of the RPC benchmarks: callers calling back to back for a while, and the
// percentiles of their latencies.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

namespace halyard::bench {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

inline double micros(Nanos d) { return static_cast<double>(d.count()) / 1000.0; }

// The `p` quantile (0..1) of `samples`, which it reorders; 0 for none.
inline Nanos percentile(std::vector<Nanos>& samples, double p) {
  if (samples.empty()) return Nanos(0);
  const size_t i = std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()));
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(i), samples.end());
  return samples[i];
}

struct Figures {
  double calls_per_second = 0;
  Nanos p50{}, p99{};
  long failures = 0;
};

// `callers` threads call `call` back to back for `seconds`. `call` is either `bool()` or
// `bool(int caller, long n)`, n counting that caller's calls; false counts as a failure.
template <class Call>
Figures closedLoop(int callers, double seconds, Call call) {
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<Nanos>> samples(callers);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      samples[t].reserve(100000);
      for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        const auto begin = Clock::now();
        bool ok;
        if constexpr (std::is_invocable_v<Call, int, long>) {
          ok = call(t, n);
        } else {
          ok = call();
        }
        if (!ok) ++failures;
        samples[t].push_back(Clock::now() - begin);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<Nanos> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  Figures f;
  f.calls_per_second = static_cast<double>(all.size()) / elapsed;
  f.p50 = percentile(all, 0.50);
  f.p99 = percentile(all, 0.99);
  f.failures = failures;
  return f;
}

}  // namespace halyard::bench
