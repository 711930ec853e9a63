#include "client/runner/task_log_search.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "client/runner/task_log.h"
#include "libs/errno_status.h"
#include "libs/finder/finder.h"
#include "libs/log_day.h"
#include "libs/unique_fd.h"

namespace halyard::client {
namespace {

std::string dayDirectory(std::string_view kind_dir, std::string_view date,
                         const sync::Clock& clock) {
  if (date.empty()) {
    // The same day directory the runner writes today's log files into.
    std::string dir = dailyLogPath(kind_dir, "", clock.Now());
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  std::string dir(kind_dir);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += date;
  return dir;
}

}  // namespace

Status SearchTaskLog(std::string_view kind_dir, const proto::SearchLog& search,
                     proto::SearchLogResult* reply, const sync::Clock& clock) {
  if (Status s = CheckLogDate(search.Date); !s.ok()) return s;
  const std::string root = dayDirectory(kind_dir, search.Date, clock);
  std::unique_ptr<finder::Finder> f =
      finder::NewFinder(kTaskLogMaxRows, finder::TaskLogFilter(search.TaskId));
  std::string data;
  if (Status s = f->Search(root, search.Pattern, &data, search.Page, search.Pagesize); !s.ok()) {
    return s;
  }
  reply->Content.data = std::move(data);
  reply->Total = static_cast<int64_t>(f->Count());
  return Status::OK();
}

Status TailTaskLog(std::string_view kind_dir, const proto::TailArgs& args, bool running,
                   proto::TailResult* reply, const sync::Clock& clock) {
  if (Status s = CheckLogDate(args.Date); !s.ok()) return s;
  const std::string path =
      fmt::format("{}/{}.log", dayDirectory(kind_dir, args.Date, clock), args.TaskId);
  reply->Running = running;
  reply->Data.data.clear();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) {
      reply->Offset = 0;
      return Status::OK();
    }
    return ErrnoStatus("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return ErrnoStatus("stat " + path, errno);
  const int64_t size = st.st_size;
  // A negative offset counts back from the end; such a read starts at a line's beginning.
  const bool from_end = args.Offset < 0;
  int64_t offset = from_end ? size + std::max(args.Offset, -size) : args.Offset;
  // The byte before tells whether the read starts at a line's beginning.
  if (from_end && offset > 0) offset--;
  if (offset >= size) {
    reply->Offset = size;
    return Status::OK();
  }
  std::string& data = reply->Data.data;
  data.resize(static_cast<size_t>(std::min(size - offset, kTailMaxBytes)));
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(file.get(), data.data() + got, data.size() - got,
                              static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoStatus("read " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (from_end && offset > 0) {
    const size_t first_break = data.find('\n');
    const size_t skipped = first_break == std::string::npos ? data.size() : first_break + 1;
    data.erase(0, skipped);
    offset += static_cast<int64_t>(skipped);
  }
  if (running) {
    const size_t last_break = data.rfind('\n');
    if (last_break != std::string::npos) {
      data.resize(last_break + 1);
    } else if (static_cast<int64_t>(data.size()) < kTailMaxBytes) {
      data.clear();  // a line still being written
    }
  }
  reply->Offset = offset + static_cast<int64_t>(data.size());
  return Status::OK();
}

}  // namespace halyard::client
