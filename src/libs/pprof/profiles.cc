/*
 * Gathers each debug profile as text from the process's own sources: files under /proc/self,
 * glibc's malloc_info, and dladdr with the C++ ABI demangler. CPU profiles use the gperftools
 * profiler when HALYARD_HAVE_PROFILER is defined. Each function stands alone and returns a string
 * or a Result. The only state is CpuProfile's lock, which lets one CPU profile run at a time.
 */
#include "libs/pprof/profiles.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#ifdef HALYARD_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

namespace halyard::pprof {
namespace {

// Reads the whole file as binary; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Any letter not listed comes back as itself, so an unnamed state still shows.
std::string stateName(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing stop";
    case 'Z':
      return "zombie";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      return std::string(1, state);
  }
}

}  // namespace

std::string CommandLine() {
  std::string raw = readFile("/proc/self/cmdline");
  for (char& c : raw) {
    if (c == '\0') c = '\n';
  }
  return raw;
}

std::string ThreadsProfile() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return "threads: unavailable\n";
  int count = 0;
  std::string lines;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which are not thread IDs.
    if (entry->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string name = readFile(base + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // The state is the first field after the parenthesised name in stat.
    std::string stat = readFile(base + "/stat");
    // The thread name may itself hold ')' or spaces, so the last ')' marks its end. In "12 (a) b)
    // S 1" the state is two bytes past that ')', which is 'S'.
    size_t close = stat.rfind(')');
    // An empty or cut-short stat gives '?' instead of reading past the string.
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    lines += std::string(entry->d_name) + " " + name + " " + stateName(state) + "\n";
    count++;
  }
  ::closedir(dir);
  return "threads: " + std::to_string(count) + "\n" + lines;
}

std::string HeapProfile() {
  char* buffer = nullptr;
  size_t size = 0;
  // open_memstream grows its own buffer and sets buffer and size only on flush or close. That is
  // why both are read after fclose, and the buffer is freed here.
  FILE* stream = ::open_memstream(&buffer, &size);
  if (stream == nullptr) return "";
  ::malloc_info(0, stream);
  std::fclose(stream);
  std::string out(buffer, size);
  std::free(buffer);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's buffer
  return out;
}

std::string Symbolize(std::string_view body) {
  std::string out;
  size_t start = 0;
  while (start < body.size()) {
    // Tokens are split at each '+'. An empty token, as in "0x1++0x2", parses as 0 and is skipped.
    size_t end = body.find('+', start);
    if (end == std::string_view::npos) end = body.size();
    std::string token(body.substr(start, end - start));
    start = end + 1;
    // strtoull in base 16 also takes a "0x" prefix, so "0x1" and "1" read the same.
    uintptr_t address = std::strtoull(token.c_str(), nullptr, 16);
    Dl_info info{};
    if (address == 0 || ::dladdr(reinterpret_cast<void*>(address), &info) == 0 ||
        info.dli_sname == nullptr) {
      continue;
    }
    int status = 0;
    // A name that does not demangle, such as a C function's, is printed as dladdr gave it.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out += token + " " + (status == 0 && demangled != nullptr ? demangled : info.dli_sname) + "\n";
    // The demangler allocates with malloc, and freeing null does nothing.
    std::free(demangled);  // NOLINT(cppcoreguidelines-no-malloc)
  }
  return out;
}

bool HaveCpuProfiler() {
#ifdef HALYARD_HAVE_PROFILER
  return true;
#else
  return false;
#endif
}

Result<std::string> CpuProfile(int seconds) {
#ifdef HALYARD_HAVE_PROFILER
  static std::mutex profile_mu;  // the profiler is process-wide: one profile at a time
  // try_to_lock makes a second request fail at once instead of waiting out the first profile.
  if (seconds <= 0) seconds = 30;
  std::unique_lock<std::mutex> lock(profile_mu, std::try_to_lock);
  if (!lock.owns_lock()) return Status::Error("a CPU profile is already being taken");
  // One file per process ID, which is removed right after it is read.
  std::string path = "/tmp/halyard-cpu-" + std::to_string(::getpid()) + ".prof";
  // ProfilerStart returns 0 when it cannot start profiling.
  if (ProfilerStart(path.c_str()) == 0) return Status::Error("could not start the CPU profiler");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  std::string profile = readFile(path);
  ::unlink(path.c_str());
  return profile;
#else
  (void)seconds;
  return Status::Error("CPU profiling is not available in this build");
#endif
}

std::string IndexPage(std::string_view base) {
  std::string b(base);
  // base serves as title, heading and the prefix of every link, so "/debug/pprof/" yields
  // "/debug/pprof/heap".
  return "<html><head><title>" + b + "</title></head><body>\n" + b + "<br>\n<br>\n" + "<a href=\"" +
         b + "cmdline\">cmdline</a>: the command line of this program<br>\n" + "<a href=\"" + b +
         "heap\">heap</a>: the allocator's report<br>\n" + "<a href=\"" + b +
         "profile?seconds=30\">profile</a>: CPU profile (pprof format)" +
         (HaveCpuProfiler() ? "" : ", not available in this build") + "<br>\n" + "<a href=\"" + b +
         "symbol\">symbol</a>: program addresses to function names<br>\n" + "<a href=\"" + b +
         "threads\">threads</a>: the threads of this process with their states<br>\n" +
         "</body></html>\n";
}

}  // namespace halyard::pprof
