// The profiles a program offers under /debug/pprof/: its command line, its threads, the
// allocator's report, CPU profiles (where the build has a profiler) and symbol lookup.
#pragma once

#include <string>
#include <string_view>

#include "libs/status.h"

namespace halyard::pprof {

// /proc/self/cmdline with one argument per line.
std::string CommandLine();
// "threads: N" then one line per live thread: its ID, name and state from /proc/self/task.
std::string ThreadsProfile();
// glibc's malloc_info report (XML).
std::string HeapProfile();
// For a body "0x1+0x2": one line "<address> <function>" per address that resolves.
std::string Symbolize(std::string_view body);
// Whether this build can take CPU profiles.
bool HaveCpuProfiler();
// A CPU profile of the whole process over `seconds`, in pprof format. Errors: no profiler in
// this build, a profile already being taken, or the profiler failing to start. Blocks.
Result<std::string> CpuProfile(int seconds);
// The index page, each profile linked relative to `base` (e.g. "/debug/pprof/").
std::string IndexPage(std::string_view base);

}  // namespace halyard::pprof
