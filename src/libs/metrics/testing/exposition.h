// For tests: a strict reader of the Prometheus text exposition, which checks what a scraper
// relies on and returns the samples.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "libs/status.h"

namespace halyard::metrics::testing {

namespace internal {

inline bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
inline bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// The metric or label name at the front of `rest`, taken off it; empty when there is none.
inline std::string_view takeName(std::string_view* rest, bool label) {
  size_t n = 0;
  while (n < rest->size() && (n == 0 ? isNameStart((*rest)[n]) : isNameChar((*rest)[n])) &&
         !(label && (*rest)[n] == ':')) {
    ++n;
  }
  std::string_view name = rest->substr(0, n);
  rest->remove_prefix(n);
  return name;
}

}  // namespace internal

// Reads `text` line by line and fails, naming the line, unless: every line ends with a line
// feed; a comment is `# HELP <name> <text>` or `# TYPE <name> counter|gauge|untyped|summary|
// histogram`, each at most once per name and before the name's samples; every sample is
// `name{label="value",...} value` (labels optional, values escaping only \\ \" \n, the value a
// number) of a name with a TYPE line (a histogram's with its suffixes); the lines of a name are
// contiguous; no series repeats. Returns each sample's value keyed by its text before the value,
// e.g. `requests_total{route="/x",status="200"}`.
inline Result<std::map<std::string, double>> ParseExposition(std::string_view text) {
  using internal::takeName;
  std::map<std::string, double> samples;
  std::map<std::string, std::string, std::less<>> types;
  std::set<std::string, std::less<>> helped;
  std::set<std::string, std::less<>> sampled;
  std::set<std::string, std::less<>> finished;  // names whose lines are over
  std::string current;                          // the name of the lines being read
  int number = 0;
  auto enter = [&](std::string_view name) -> bool {
    if (name == current) return true;
    if (finished.count(name) > 0) return false;
    if (!current.empty()) finished.insert(current);
    current = std::string(name);
    return true;
  };
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return Status::Error("line " + std::to_string(number) + ": no line feed at the end");
    }
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    auto bad = [&](std::string_view why) {
      return Status::Error("line " + std::to_string(number) + " \"" + std::string(line) +
                           "\": " + std::string(why));
    };
    if (line.rfind("# ", 0) == 0) {
      std::string_view rest = line.substr(2);
      const bool help = rest.rfind("HELP ", 0) == 0;
      const bool type = rest.rfind("TYPE ", 0) == 0;
      if (!help && !type) return bad("a comment that is neither HELP nor TYPE");
      rest.remove_prefix(5);
      const std::string name(takeName(&rest, false));
      if (name.empty() || rest.empty() || rest.front() != ' ') return bad("no metric name");
      rest.remove_prefix(1);
      if (!enter(name)) return bad("the lines of a name are not together");
      if (sampled.count(name) > 0) return bad("HELP or TYPE after a sample");
      if (help) {
        if (!helped.insert(name).second) return bad("a second HELP");
      } else {
        static const std::set<std::string_view> kTypes = {"counter", "gauge", "untyped", "summary",
                                                          "histogram"};
        if (kTypes.count(rest) == 0) return bad("an unknown type");
        if (!types.emplace(name, std::string(rest)).second) return bad("a second TYPE");
      }
      continue;
    }
    std::string_view rest = line;
    const std::string_view sample_name = takeName(&rest, false);
    if (sample_name.empty()) return bad("no metric name");
    // A histogram's samples carry the suffixes _bucket, _sum and _count (a summary's the last
    // two) after the name of its TYPE line.
    std::string_view name = sample_name;
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (types.count(name) > 0 || !sample_name.ends_with(suffix)) continue;
      const std::string_view base = sample_name.substr(0, sample_name.size() - suffix.size());
      const auto type = types.find(base);
      if (type != types.end() &&
          (type->second == "histogram" || (type->second == "summary" && suffix != "_bucket"))) {
        name = base;
      }
    }
    if (types.find(name) == types.end()) return bad("a sample before its TYPE");
    if (!enter(name)) return bad("the lines of a name are not together");
    sampled.emplace(name);
    if (!rest.empty() && rest.front() == '{') {
      rest.remove_prefix(1);
      std::set<std::string_view> labels;
      while (!rest.empty() && rest.front() != '}') {
        const std::string_view label = takeName(&rest, true);
        if (label.empty() || !labels.insert(label).second) return bad("a bad or repeated label");
        if (rest.rfind("=\"", 0) != 0) return bad("a label without =\"");
        rest.remove_prefix(2);
        while (!rest.empty() && rest.front() != '"') {
          if (rest.front() == '\\') {
            if (rest.size() < 2 || (rest[1] != '\\' && rest[1] != '"' && rest[1] != 'n')) {
              return bad("a bad escape");
            }
            rest.remove_prefix(1);
          }
          rest.remove_prefix(1);
        }
        if (rest.empty()) return bad("an unterminated label value");
        rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
      }
      if (rest.empty()) return bad("no closing }");
      rest.remove_prefix(1);
    }
    const std::string key(line.substr(0, line.size() - rest.size()));
    if (rest.empty() || rest.front() != ' ') return bad("no blank before the value");
    rest.remove_prefix(1);
    const std::string value(rest);
    char* parsed_end = nullptr;
    const double v = std::strtod(value.c_str(), &parsed_end);
    if (value.empty() || parsed_end != value.c_str() + value.size()) return bad("no number");
    if (!samples.emplace(key, v).second) return bad("a repeated series");
  }
  return samples;
}

// What the metrics toolkit's checker (`promtool check metrics`, from the Debian package
// "prometheus") says of `text`: its exit status, or -1 when it is not installed.
inline int PromtoolCheck(std::string_view text) {
  if (::access("/usr/bin/promtool", X_OK) != 0) return -1;
  FILE* check = ::popen("/usr/bin/promtool check metrics >/dev/null 2>&1", "w");
  if (check == nullptr) return -1;
  std::fwrite(text.data(), 1, text.size(), check);
  const int status = ::pclose(check);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace halyard::metrics::testing
