// The profiling listener of a node started with debug on: four routes under /debug/pprof/.
#pragma once

#include <memory>
#include <string>

#include "client/observe/http_listener.h"

namespace halyard::client {

// "/debug/pprof/" lists what is offered and serves the named profiles "threads" (the threads of
// the process) and "heap" (the allocator's report) below it; "/debug/pprof/cmdline" the command
// line; "/debug/pprof/profile?seconds=N" a CPU profile in pprof format, or 501 when this build
// has no profiler; "/debug/pprof/symbol" resolves program addresses (POST "0x1+0x2").
std::unique_ptr<HttpListener> NewProfilingListener();

// Start-up step: logs "pprof listen <addr>" and serves the profiling routes in a worker of their
// own; when the address can't be served, logs the address and the error and ends the process
// with status 1.
void StartProfilingListener(const std::string& addr);

}  // namespace halyard::client
