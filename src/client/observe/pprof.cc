/*
 * Builds the HTTP listener that answers profiling requests under /debug/pprof/ and hands it to
 * ServeForever under the name "pprof". Each route is a lambda that calls into libs/pprof and only
 * sets status, body and content type, so requests share no state. The named-profile pattern is
 * registered after the fixed routes because cpp-httplib tries handlers in registration order, so
 * cmdline, profile and symbol never reach it.
 */
#include "client/observe/pprof.h"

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

#include "libs/log.h"
#include "libs/pprof/profiles.h"

namespace halyard::client {
namespace {

constexpr const char* kBase = "/debug/pprof/";

}  // namespace

std::unique_ptr<HttpListener> NewProfilingListener() {
  auto listener = std::make_unique<HttpListener>();
  httplib::Server& s = listener->Server();
  s.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pprof::CommandLine(), "text/plain; charset=utf-8");
  });
  s.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
    // A missing seconds parameter gives 30; atol gives 0 for text that doesn't start with a
    // number.
    long seconds =
        req.has_param("seconds") ? std::atol(req.get_param_value("seconds").c_str()) : 30;
    Result<std::string> profile = pprof::CpuProfile(static_cast<int>(seconds));
    if (!profile.ok()) {
      // 409 when a profiler exists but this profile failed, 501 when the build has none.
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
  // The pattern must match the whole path: "/debug/pprof/" gives an empty name and the index page,
  // while "/debug/pprof/a/b" matches no route here.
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
  return listener;
}

void StartProfilingListener(const std::string& addr) {
  ServeForever(NewProfilingListener(), "pprof", addr);
}

}  // namespace halyard::client
