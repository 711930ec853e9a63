/*
 * Renders metrics in the Prometheus text exposition format and keeps the registry of families that
 * produce it. Registry owns each family through a unique_ptr and hands back a reference, which
 * stays valid because families are never removed. Render copies the pointers under the lock and
 * renders outside it. Histogram counts observations per bucket with relaxed atomics and turns them
 * into cumulative bucket lines when rendered. RenderHeader and RenderSample write the HELP, TYPE
 * and sample lines that family Render methods build on, and BearerAuthorized checks an
 * Authorization value against a token.
 */
#include "libs/metrics/metrics.h"

#include <algorithm>
#include <charconv>

#include "libs/secret.h"

namespace halyard::metrics {
namespace {

// The text with `\` and line feeds escaped, and `"` too when `quote` (label values).
void appendEscaped(std::string_view text, bool quote, std::string* out) {
  // Each character is handled once, so nothing is escaped twice: a\b becomes a\\b, and a line feed
  // becomes \n.
  for (char c : text) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '"' && quote) {
      out->append("\\\"");
    } else {
      out->push_back(c);
    }
  }
}

}  // namespace

namespace internal {

void RenderHeader(std::string_view name, std::string_view help, std::string_view type,
                  std::string* out) {
  // Writes, for example, "# HELP x text\n# TYPE x counter\n".
  out->append("# HELP ").append(name).push_back(' ');
  appendEscaped(help, false, out);
  out->append("\n# TYPE ").append(name).push_back(' ');
  out->append(type).push_back('\n');
}

void RenderSample(std::string_view name, const std::vector<std::string>& label_names,
                  const std::vector<std::string>& label_values, std::string_view value,
                  std::string* out) {
  out->append(name);
  if (!label_names.empty()) {
    out->push_back('{');
    for (size_t i = 0; i < label_names.size(); ++i) {
      if (i > 0) out->push_back(',');
      out->append(label_names[i]).append("=\"");
      // A missing value renders as an empty string, and extra values are ignored. Names {"le"},
      // values {"0.5"} and value "3" give x_bucket{le="0.5"} 3.
      appendEscaped(i < label_values.size() ? label_values[i] : "", true, out);
      out->push_back('"');
    }
    out->push_back('}');
  }
  out->push_back(' ');
  out->append(value).push_back('\n');
}

}  // namespace internal

CounterFamily& Registry::AddCounter(std::string name, std::string help,
                                    std::vector<std::string> label_names) {
  // Built before locking, so only push_back runs under mu_. The returned reference survives the
  // move into the vector, because the family object itself stays where it is.
  auto family =
      std::make_unique<CounterFamily>(std::move(name), std::move(help), std::move(label_names));
  CounterFamily& added = *family;
  MutexLock lock(mu_);
  families_.push_back(std::move(family));
  return added;
}

GaugeFamily& Registry::AddGauge(std::string name, std::string help,
                                std::vector<std::string> label_names) {
  auto family =
      std::make_unique<GaugeFamily>(std::move(name), std::move(help), std::move(label_names));
  GaugeFamily& added = *family;
  MutexLock lock(mu_);
  families_.push_back(std::move(family));
  return added;
}

Histogram& Registry::AddHistogram(std::string name, std::string help, std::vector<double> bounds) {
  auto family = std::make_unique<Histogram>(std::move(name), std::move(help), std::move(bounds));
  Histogram& added = *family;
  MutexLock lock(mu_);
  families_.push_back(std::move(family));
  return added;
}

namespace {

// Shortest text that reads back as `value` ("0.005", "60", "1e+06").
std::string numberText(double value) {
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

}  // namespace

Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      bounds_(std::move(bounds)),
      counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double value) {
  // lower_bound takes the first bound not below the value, so a value equal to a bound counts in
  // that bound's bucket. With bounds {0.1, 1}: 0.1 goes to bucket 0, 0.5 to bucket 1 and 5 to
  // bucket 2. The bounds must be sorted ascending.
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  // Adds to an atomic double with a compare-exchange loop; each failure reloads sum and retries.
  // Count and sum change separately, so a render may see one update without the other.
  double sum = sum_.load(std::memory_order_relaxed);
  while (!sum_.compare_exchange_weak(sum, sum + value, std::memory_order_relaxed)) {
  }
}

void Histogram::Render(std::string* out) const {
  internal::RenderHeader(name_, help_, "histogram", out);
  const std::string bucket = name_ + "_bucket";
  uint64_t cumulative = 0;
  // Each le line includes all lower buckets, and the last pass is the +Inf line.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    internal::RenderSample(bucket, {"le"}, {i < bounds_.size() ? numberText(bounds_[i]) : "+Inf"},
                           std::to_string(cumulative), out);
  }
  internal::RenderSample(name_ + "_sum", {}, {}, numberText(sum_.load(std::memory_order_relaxed)),
                         out);
  // The count is the +Inf bucket's, so that the two always agree.
  internal::RenderSample(name_ + "_count", {}, {}, std::to_string(cumulative), out);
}

bool BearerAuthorized(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "bearer ";
  // Needs a non-empty token and at least one character after "bearer ".
  if (token.empty() || authorization.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    // The scheme is compared without case by folding ASCII capitals, so "Bearer " and "BEARER "
    // match.
    const char c = authorization[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  // Spaces and tabs around the credential are trimmed before comparing.
  std::string_view shown = authorization.substr(kScheme.size());
  while (!shown.empty() && (shown.front() == ' ' || shown.front() == '\t')) shown.remove_prefix(1);
  while (!shown.empty() && (shown.back() == ' ' || shown.back() == '\t')) shown.remove_suffix(1);
  return !shown.empty() && EqualSecret(shown, token);
}

std::string Registry::Render() const {
  // Families are never removed: their addresses outlive the lock, and a family's readers run
  // without it.
  std::vector<const FamilyBase*> families;
  {
    MutexLock lock(mu_);
    for (const std::unique_ptr<FamilyBase>& family : families_) families.push_back(family.get());
  }
  std::string out;
  // Rendered outside the lock, so Add calls are not held up by a render.
  for (const FamilyBase* family : families) family->Render(&out);
  return out;
}

}  // namespace halyard::metrics
