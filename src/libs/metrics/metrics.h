// Metrics in the Prometheus text exposition format: counters and gauges grouped in families of
// fixed label names, kept in atomics, and a registry that renders every family.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/thread_annotations.h"

namespace halyard::metrics {

// A count that only goes up. Thread-safe.
class Counter {
 public:
  using ValueType = uint64_t;
  static constexpr std::string_view kType = "counter";

  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};  // atomic additions only
};

// A value that goes up and down. Thread-safe.
class Gauge {
 public:
  using ValueType = int64_t;
  static constexpr std::string_view kType = "gauge";

  void Set(int64_t value) { value_.store(value, std::memory_order_relaxed); }
  void Add(int64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};  // atomic stores and additions only
};

// What a registry renders: one metric name with its HELP and TYPE lines and its samples.
class FamilyBase {
 public:
  virtual ~FamilyBase() = default;
  // Appends the family's lines to `out`. Thread-safe.
  virtual void Render(std::string* out) const = 0;
};

// One metric name and its series, one per set of label values. The label values of a family
// must come from a small fixed set (route names, results, states), never from free text: every
// set ever used stays in the family and in each rendering.
template <class Metric>
class Family final : public FamilyBase {
 public:
  using ValueType = typename Metric::ValueType;

  Family(std::string name, std::string help, std::vector<std::string> label_names)
      : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

  // The series of `label_values` (one per label name, in their order; missing ones read as
  // empty, extra ones are dropped), made at zero on first use. The reference lives as long as
  // the family. Thread-safe.
  Metric& With(const std::vector<std::string>& label_values) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return series_.try_emplace(key(label_values)).first->second;
  }

  // A series whose value is `read()` at each rendering: a count kept by another module. Replaces
  // an earlier reader of the same labels. `read` must be thread-safe. Thread-safe.
  void Bind(const std::vector<std::string>& label_values, std::function<ValueType()> read)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    bound_[key(label_values)] = std::move(read);
  }

  void Render(std::string* out) const override EXCLUDES(mu_);

 private:
  std::vector<std::string> key(const std::vector<std::string>& label_values) const {
    std::vector<std::string> k = label_values;
    k.resize(label_names_.size());
    return k;
  }

  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  mutable Mutex mu_;
  // Map nodes never move, so a reference to a series stays valid while others are added.
  std::map<std::vector<std::string>, Metric> series_ GUARDED_BY(mu_);
  std::map<std::vector<std::string>, std::function<ValueType()>> bound_ GUARDED_BY(mu_);
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;

// Observations counted into fixed buckets by upper bound, with their sum and count; rendered as
// `name_bucket{le="..."}` (cumulative, "+Inf" last), `name_sum` and `name_count`. Thread-safe.
class Histogram final : public FamilyBase {
 public:
  // `bounds`: the buckets' upper bounds, ascending.
  Histogram(std::string name, std::string help, std::vector<double> bounds);

  void Observe(double value);
  void Render(std::string* out) const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<double> bounds_;
  // One count per bound plus the "+Inf" one, each atomic; sum_ is updated by compare-exchange.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// The families of a program, rendered in the order they were added.
class Registry {
 public:
  // Adds a family and returns it; it lives as long as the registry. `name` and the label names
  // must be valid metric and label names ([a-zA-Z_][a-zA-Z0-9_]*); counter names end in
  // "_total". Thread-safe.
  CounterFamily& AddCounter(std::string name, std::string help,
                            std::vector<std::string> label_names = {}) EXCLUDES(mu_);
  GaugeFamily& AddGauge(std::string name, std::string help,
                        std::vector<std::string> label_names = {}) EXCLUDES(mu_);
  Histogram& AddHistogram(std::string name, std::string help, std::vector<double> bounds)
      EXCLUDES(mu_);

  // The text exposition of every family: "# HELP", "# TYPE", then one line per series,
  // `name{label="value",...} value`, series in the order of their label values. Thread-safe.
  std::string Render() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_ GUARDED_BY(mu_);
};

// Whether an Authorization header `authorization` carries "Bearer <token>" (the scheme in any
// case) with `token`, compared in time that does not depend on where they differ. False for an
// empty `token`. Thread-safe.
bool BearerAuthorized(std::string_view authorization, std::string_view token);

// The text exposition's content type.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Helpers of the rendering, shared by the families.
namespace internal {
void RenderHeader(std::string_view name, std::string_view help, std::string_view type,
                  std::string* out);
void RenderSample(std::string_view name, const std::vector<std::string>& label_names,
                  const std::vector<std::string>& label_values, std::string_view value,
                  std::string* out);
}  // namespace internal

template <class Metric>
void Family<Metric>::Render(std::string* out) const {
  internal::RenderHeader(name_, help_, Metric::kType, out);
  // Each series is read once; a bound reader wins over a kept series of the same labels and is
  // called without the lock, so that it may take locks of its own.
  std::map<std::vector<std::string>, ValueType> values;
  std::map<std::vector<std::string>, std::function<ValueType()>> readers;
  {
    MutexLock lock(mu_);
    for (const auto& [labels, metric] : series_) values[labels] = metric.Value();
    readers = bound_;
  }
  for (const auto& [labels, read] : readers) values[labels] = read();
  for (const auto& [labels, value] : values) {
    internal::RenderSample(name_, label_names_, labels, std::to_string(value), out);
  }
}

}  // namespace halyard::metrics
