#include "libs/system_info.h"

#include <dirent.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string_view>

#include "libs/file/file_size.h"

namespace halyard {
namespace {

// Figures of the process from /proc/self/status; each stays 0 when its line is missing.
struct StatusFigures {
  int64_t threads = 0;
  uint64_t resident_bytes = 0;       // VmRSS
  uint64_t peak_resident_bytes = 0;  // VmHWM
};

// The number after `key` in `line` when the line starts with it, else nullopt.
std::optional<int64_t> valueAfter(const std::string& line, std::string_view key) {
  if (line.compare(0, key.size(), key) != 0) return std::nullopt;
  try {
    return std::stoll(line.substr(key.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

StatusFigures statusFigures() {
  std::ifstream status("/proc/self/status");
  StatusFigures figures;
  std::string line;
  while (std::getline(status, line)) {
    if (auto threads = valueAfter(line, "Threads:")) figures.threads = *threads;
    // The memory lines count kB.
    if (auto kb = valueAfter(line, "VmRSS:"); kb && *kb > 0) {
      figures.resident_bytes = static_cast<uint64_t>(*kb) * 1024;
    }
    if (auto kb = valueAfter(line, "VmHWM:"); kb && *kb > 0) {
      figures.peak_resident_bytes = static_cast<uint64_t>(*kb) * 1024;
    }
  }
  return figures;
}

// Entries of /proc/self/fd, without the one that reading the directory opens; 0 when it cannot be
// read.
int64_t openDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int64_t count = 0;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::string_view(entry->d_name) == std::to_string(own)) continue;
    count++;
  }
  ::closedir(dir);
  return count;
}

int64_t nanoseconds(const timeval& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_usec) * 1000;
}

// Logical processors this process may run on (its affinity mask);
// all online processors when the mask cannot be read.
int64_t cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

struct MemoryFigures {
  uint64_t in_use = 0;
  uint64_t allocated = 0;
  uint64_t from_os = 0;
};

// glibc keeps no cumulative totals and no allocation or free counts, so:
// - in use: bytes handed out by malloc and not yet freed, in arenas and in mmapped chunks
//   (uordblks + hblkhd).
// - allocated since start: the only honest figure glibc has is a lower bound,
//   the bytes still allocated now, i.e. the in-use figure again.
// - obtained from the OS: the allocator's own memory, every arena's system memory plus
//   the mmapped chunks (arena + hblkhd). Chosen over the resident size of /proc/self/statm so that
//   all three figures describe the same heap and "in use" never exceeds "obtained" (the resident
//   size also counts code, stacks and untouched pages differently).
// Under AddressSanitizer mallinfo2 reads 0, so all three are 0 B there.
MemoryFigures memoryFigures() {
  struct mallinfo2 info = ::mallinfo2();
  MemoryFigures figures;
  figures.in_use = info.uordblks + info.hblkhd;
  figures.allocated = figures.in_use;
  figures.from_os = info.arena + info.hblkhd;
  return figures;
}

std::string byteSize(uint64_t bytes) { return file::FileSize(static_cast<int64_t>(bytes)); }

}  // namespace

std::string FormatUptime(std::chrono::system_clock::duration elapsed) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (s < 0) s = 0;
  return fmt::format("{}天{}小时{}分{}秒", s / 86400, (s % 86400) / 3600, (s % 3600) / 60, s % 60);
}

SystemInfoMap SystemInfo(std::chrono::system_clock::time_point start_time) {
  const MemoryFigures memory = memoryFigures();
  const StatusFigures status = statusFigures();
  const std::chrono::system_clock::duration uptime = std::chrono::system_clock::now() - start_time;
  SystemInfoMap info;
  info["服务运行时间"] = FormatUptime(uptime);
  info["线程数量"] = status.threads;
  info["cpu核心数"] = cpuCount();
  info["当前内存使用量"] = byteSize(memory.in_use);
  info["所有被分配的内存"] = byteSize(memory.allocated);
  info["内存占用量"] = byteSize(memory.from_os);
  // glibc has no garbage collector and counts neither pointer look-ups, allocations nor frees:
  // these entries keep their kinds with the value 0.
  info["指针查找次数"] = uint64_t{0};
  info["内存分配次数"] = uint64_t{0};
  info["内存释放次数"] = uint64_t{0};
  info["距离上次GC时间"] = std::string("0");
  info["下次GC内存回收量"] = std::string("0.000MB");
  info["GC暂停时间总量"] = std::string("0.000s");
  info["上次GC暂停时间"] = std::string("0.000s");

  info[kUptimeSecondsKey] =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(uptime).count());
  info[kResidentBytesKey] = status.resident_bytes;
  info[kPeakResidentBytesKey] = status.peak_resident_bytes;
  info[kOpenDescriptorsKey] = openDescriptorCount();
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) usage = rusage{};
  info[kCpuUserNanosecondsKey] = nanoseconds(usage.ru_utime);
  info[kCpuSystemNanosecondsKey] = nanoseconds(usage.ru_stime);
  return info;
}

}  // namespace halyard
