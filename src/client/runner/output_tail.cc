#include "client/runner/output_tail.h"

#include <algorithm>

namespace halyard::client {
namespace {

constexpr size_t kFirstRead = 64 * 1024;

}  // namespace

OutputTail::OutputTail(std::string& buffer, size_t limit)
    : buffer_(buffer), limit_(std::max<size_t>(limit, 1)) {}

void OutputTail::trimHeld() {
  held_trimmed_ = true;
  if (buffer_.size() > limit_) {
    dropped_ = buffer_.size() - limit_;
    last_dropped_ = buffer_[dropped_ - 1];
    buffer_.erase(0, buffer_.size() - limit_);
  }
}

void OutputTail::Append(std::string_view data) {
  if (!held_trimmed_) trimHeld();
  if (buffer_.size() < limit_) {
    const size_t room = std::min(limit_ - buffer_.size(), data.size());
    // Output that outgrows the first read is likely to go on: the whole tail's room is taken
    // at once instead of copying the bytes over at every doubling.
    if (buffer_.size() + room > buffer_.capacity()) {
      buffer_.reserve(
          buffer_.size() + room > kFirstRead
              ? limit_
              : std::min(limit_, std::max(buffer_.size() + room, 2 * buffer_.capacity())));
    }
    buffer_.append(data.substr(0, room));
    data.remove_prefix(room);
    if (data.empty()) return;
  }
  // Full: buffer_ is a ring whose oldest byte sits at head_.
  dropped_ += data.size();
  if (data.size() > limit_) {
    last_dropped_ = data[data.size() - limit_ - 1];
  } else {
    last_dropped_ = buffer_[(head_ + data.size() - 1) % limit_];
  }
  if (data.size() >= limit_) {
    data.remove_prefix(data.size() - limit_);
    buffer_.assign(data);
    head_ = 0;
    return;
  }
  const size_t first = std::min(data.size(), limit_ - head_);
  buffer_.replace(head_, first, data.substr(0, first));
  buffer_.replace(0, data.size() - first, data.substr(first));
  head_ = (head_ + data.size()) % limit_;
}

void OutputTail::Finish() {
  if (!held_trimmed_) trimHeld();
  std::rotate(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_), buffer_.end());
  head_ = 0;
  if (dropped_ == 0) return;
  // The rest of a line cut in its middle would read as a whole line.
  const size_t nl = last_dropped_ == '\n' ? std::string::npos : buffer_.find('\n');
  if (nl != std::string::npos && nl + 1 < buffer_.size()) {
    dropped_ += nl + 1;
    buffer_.erase(0, nl + 1);
  }
  buffer_.insert(0, proto::RunOutputCutLine(dropped_));
}

}  // namespace halyard::client
