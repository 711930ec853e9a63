/*
 * A ProfilingListener owns a cpp-httplib server behind a private Impl, and its constructor
 * registers the profiling routes. Listen binds and records the port, where 0 picks a free port.
 * Serve then accepts requests on the calling thread until Stop, which the destructor also calls.
 * StartProfilingListener runs Listen and Serve on a detached thread and ends the process with
 * status 1 if binding fails.
 */
#include "client/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "libs/errno_status.h"
#include "libs/log.h"
#include "libs/net_addr.h"
#include "libs/pprof/profiles.h"

namespace halyard::client {
namespace {

constexpr const char* kBase = "/debug/pprof/";

}  // namespace

struct ProfilingListener::Impl {
  httplib::Server server;
  // The bound port, 0 until Listen succeeds.
  int port = 0;
};

ProfilingListener::ProfilingListener() : impl_(std::make_unique<Impl>()) {
  httplib::Server& s = impl_->server;
  // Idle kept-alive connections are closed after 2 seconds.
  s.set_keep_alive_timeout(2);
  // The library's default also sets SO_REUSEPORT, which would let a second process share the
  // port silently; a taken port must be an error.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pprof::CommandLine(), "text/plain; charset=utf-8");
  });
  s.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
    long seconds =
        req.has_param("seconds") ? std::atol(req.get_param_value("seconds").c_str()) : 30;
    Result<std::string> profile = pprof::CpuProfile(static_cast<int>(seconds));
    if (!profile.ok()) {
      res.status = pprof::HaveCpuProfiler() ? 409 : 501;
      res.set_content(profile.status().message() + "\n", "text/plain");
      return;
    }
    res.set_content(*profile, "application/octet-stream");
  });
  auto symbol = [](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") {
      res.set_content(pprof::Symbolize(req.body), "text/plain; charset=utf-8");
    } else {
      res.set_content("num_symbols: 1\n", "text/plain; charset=utf-8");
    }
  };
  s.Get("/debug/pprof/symbol", symbol);
  s.Post("/debug/pprof/symbol", symbol);
  // Registered last, because cpp-httplib tries handlers in order, so the fixed routes above win.
  s.Get(R"(/debug/pprof/([^/]*))", [](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (name.empty()) {
      res.set_content(pprof::IndexPage(kBase), "text/html; charset=utf-8");
    } else if (name == "threads") {
      res.set_content(pprof::ThreadsProfile(), "text/plain; charset=utf-8");
    } else if (name == "heap") {
      res.set_content(pprof::HeapProfile(), "text/xml; charset=utf-8");
    } else {
      res.status = 404;
      res.set_content("Unknown profile\n", "text/plain");
    }
  });
}

// Stopping here makes a Serve still running on another thread return.
ProfilingListener::~ProfilingListener() { Stop(); }

Status ProfilingListener::Listen(const std::string& addr) {
  Result<HostPort> parsed = SplitHostPort(addr);
  if (!parsed.ok()) return parsed.status();
  // An empty host binds every IPv4 interface.
  std::string host = parsed->host.empty() ? "0.0.0.0" : parsed->host;
  // Cleared so that a bind failure which leaves errno untouched can be recognised below and
  // reported as EADDRINUSE.
  errno = 0;
  int port = parsed->port;
  if (port == 0) {
    // bind_to_any_port returns the port it chose, or -1 on failure.
    port = impl_->server.bind_to_any_port(host);
  } else if (!impl_->server.bind_to_port(host, port)) {
    port = -1;
  }
  if (port < 0) return ErrnoStatus("listen tcp " + addr, errno == 0 ? EADDRINUSE : errno);
  impl_->port = port;
  return Status::OK();
}

int ProfilingListener::Port() const { return impl_->port; }

void ProfilingListener::Serve() { impl_->server.listen_after_bind(); }

void ProfilingListener::Stop() { impl_->server.stop(); }

void StartProfilingListener(const std::string& addr) {
  // Lives for the process, like the worker that serves it.
  auto* listener = new ProfilingListener();
  // Listen also runs on the worker, so start-up never waits on the bind; a bind failure is seen
  // only there, where it ends the process.
  std::thread([listener, addr] {
    LOGF("pprof listen {}", addr);
    Status listening = listener->Listen(addr);
    if (!listening.ok()) {
      LOGLN(addr, listening.message());
      std::exit(1);
    }
    listener->Serve();
  }).detach();
}

}  // namespace halyard::client
