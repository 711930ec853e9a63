#include "libs/metrics/metrics.h"

namespace halyard::metrics {
namespace {

// The text with `\` and line feeds escaped, and `"` too when `quote` (label values).
void appendEscaped(std::string_view text, bool quote, std::string* out) {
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

std::string Registry::Render() const {
  // Families are never removed: their addresses outlive the lock, and a family's readers run
  // without it.
  std::vector<const FamilyBase*> families;
  {
    MutexLock lock(mu_);
    for (const std::unique_ptr<FamilyBase>& family : families_) families.push_back(family.get());
  }
  std::string out;
  for (const FamilyBase* family : families) family->Render(&out);
  return out;
}

}  // namespace halyard::metrics
