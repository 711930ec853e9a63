#include "libs/system_info.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

#include "libs/file/file_size.h"

namespace halyard {
namespace {

// The "Threads:" line of /proc/self/status; 0 when it cannot be read.
int64_t threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  constexpr std::string_view kKey = "Threads:";
  while (std::getline(status, line)) {
    if (line.compare(0, kKey.size(), kKey) == 0) {
      try {
        return std::stoll(line.substr(kKey.size()));
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 0;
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
  SystemInfoMap info;
  info["服务运行时间"] = FormatUptime(std::chrono::system_clock::now() - start_time);
  info["线程数量"] = threadCount();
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
  return info;
}

}  // namespace halyard
