#include "libs/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>

namespace halyard::log {
namespace {

// The bytes a log line never carries as they are: C0 controls and DEL. Bytes from 0x80 are
// left alone, so UTF-8 text passes unchanged.
bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

Mutex capture_mu;
Capture* active_capture GUARDED_BY(capture_mu) = nullptr;

// Writes each formatted line to standard error with a single write(2), so lines of different
// threads and processes never interleave. base_sink's mutex serialises the sink.
class StderrLineSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data += n;
      left -= static_cast<size_t>(n);
    }
    MutexLock lock(capture_mu);
    if (active_capture != nullptr) {
      active_capture->Add(std::string_view(msg.payload.data(), msg.payload.size()));
    }
  }
  void flush_() override {}
};

spdlog::logger& Logger() {
  static spdlog::logger* logger = [] {
    auto sink = std::make_shared<StderrLineSink>();
    auto* created = new spdlog::logger("halyard", std::move(sink));  // lives for the process
    created->set_pattern("%Y/%m/%d %H:%M:%S %s:%#: %v", spdlog::pattern_time_type::local);
    created->set_level(spdlog::level::trace);
    return created;
  }();
  return *logger;
}

}  // namespace

void SetPrefix() { Logger(); }

void Write(const char* file, int line, std::string_view message) {
  // A message that brings its own line break gets no second one.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const spdlog::source_loc where{file, line, ""};
  // Messages carry outside text (task names, addresses, peers' errors): a control byte in it must
  // not end the line or drive the terminal. The common case has none and is passed on as it is.
  const auto first = std::find_if(message.begin(), message.end(), isControl);
  if (first == message.end()) {
    Logger().log(where, spdlog::level::info, "{}", message);
    return;
  }
  fmt::memory_buffer escaped;  // on the stack up to its inline size
  escaped.append(message.begin(), first);
  for (auto p = first; p != message.end(); ++p) {
    const char c = *p;
    if (!isControl(c)) {
      escaped.push_back(c);
      continue;
    }
    switch (c) {
      case '\n':
        escaped.append(std::string_view("\\n"));
        break;
      case '\r':
        escaped.append(std::string_view("\\r"));
        break;
      case '\t':
        escaped.append(std::string_view("\\t"));
        break;
      default:
        fmt::format_to(std::back_inserter(escaped), "\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  Logger().log(where, spdlog::level::info, "{}", std::string_view(escaped.data(), escaped.size()));
}

void WriteFatal(const char* file, int line, std::string_view message) {
  Write(file, line, message);
  std::exit(1);
}

Capture::Capture() {
  MutexLock lock(capture_mu);
  active_capture = this;
}

Capture::~Capture() {
  MutexLock lock(capture_mu);
  if (active_capture == this) active_capture = nullptr;
}

void Capture::Add(std::string_view message) {
  MutexLock lock(mu_);
  messages_.emplace_back(message);
}

std::vector<std::string> Capture::Messages() const {
  MutexLock lock(mu_);
  return messages_;
}

bool Capture::Contains(std::string_view text) const { return Count(text) > 0; }

int Capture::Count(std::string_view text) const {
  MutexLock lock(mu_);
  return static_cast<int>(std::count_if(messages_.begin(), messages_.end(), [&](const auto& m) {
    return m.find(text) != std::string::npos;
  }));
}

}  // namespace halyard::log
