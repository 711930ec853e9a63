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

#ifdef HALYARD_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

namespace halyard::client {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string commandLine() {
  std::string raw = readFile("/proc/self/cmdline");
  for (char& c : raw) {
    if (c == '\0') c = '\n';
  }
  return raw;
}

std::string threadsProfile() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return "threads: unavailable\n";
  int count = 0;
  std::string lines;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string name = readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    lines += std::string(entry->d_name) + " " + name + "\n";
    count++;
  }
  ::closedir(dir);
  return "threads: " + std::to_string(count) + "\n" + lines;
}

std::string heapProfile() {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = ::open_memstream(&buffer, &size);
  if (stream == nullptr) return "";
  ::malloc_info(0, stream);
  std::fclose(stream);
  std::string out(buffer, size);
  std::free(buffer);
  return out;
}

std::string symbolize(const std::string& body) {
  std::string out;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('+', start);
    if (end == std::string::npos) end = body.size();
    std::string token = body.substr(start, end - start);
    start = end + 1;
    uintptr_t address = std::strtoull(token.c_str(), nullptr, 16);
    Dl_info info{};
    if (address == 0 || ::dladdr(reinterpret_cast<void*>(address), &info) == 0 ||
        info.dli_sname == nullptr) {
      continue;
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out += token + " " + (status == 0 && demangled != nullptr ? demangled : info.dli_sname) + "\n";
    std::free(demangled);
  }
  return out;
}

constexpr const char* kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "/debug/pprof/<br>\n<br>\n"
    "<a href=\"cmdline\">cmdline</a>: the command line of this program<br>\n"
    "<a href=\"heap\">heap</a>: the allocator's report<br>\n"
    "<a href=\"profile?seconds=30\">profile</a>: CPU profile (pprof format)<br>\n"
    "<a href=\"symbol\">symbol</a>: program addresses to function names<br>\n"
    "<a href=\"threads\">threads</a>: the threads of this process<br>\n"
    "</body></html>\n";

}  // namespace

struct ProfilingListener::Impl {
  httplib::Server server;
  int port = 0;
  std::mutex profile_mu;  // one CPU profile at a time
};

ProfilingListener::ProfilingListener() : impl_(std::make_unique<Impl>()) {
  httplib::Server& s = impl_->server;
  s.set_keep_alive_timeout(2);
  // The library's default also sets SO_REUSEPORT, which would let a second process share the
  // port silently; a taken port must be an error.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(commandLine(), "text/plain; charset=utf-8");
  });
  s.Get("/debug/pprof/profile", [this](const httplib::Request& req, httplib::Response& res) {
#ifdef HALYARD_HAVE_PROFILER
    long seconds =
        req.has_param("seconds") ? std::atol(req.get_param_value("seconds").c_str()) : 30;
    if (seconds <= 0) seconds = 30;
    std::unique_lock<std::mutex> lock(impl_->profile_mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      res.status = 409;
      res.set_content("a CPU profile is already being taken\n", "text/plain");
      return;
    }
    std::string path = "/tmp/halyard-cpu-" + std::to_string(::getpid()) + ".prof";
    if (ProfilerStart(path.c_str()) == 0) {
      res.status = 500;
      res.set_content("could not start the CPU profiler\n", "text/plain");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProfilerStop();
    res.set_content(readFile(path), "application/octet-stream");
    ::unlink(path.c_str());
#else
    (void)req;
    (void)this;
    res.status = 501;
    res.set_content("CPU profiling is not available in this build\n", "text/plain");
#endif
  });
  auto symbol = [](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") {
      res.set_content(symbolize(req.body), "text/plain; charset=utf-8");
    } else {
      res.set_content("num_symbols: 1\n", "text/plain; charset=utf-8");
    }
  };
  s.Get("/debug/pprof/symbol", symbol);
  s.Post("/debug/pprof/symbol", symbol);
  s.Get(R"(/debug/pprof/([^/]*))", [](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (name.empty()) {
      res.set_content(kIndex, "text/html; charset=utf-8");
    } else if (name == "threads") {
      res.set_content(threadsProfile(), "text/plain; charset=utf-8");
    } else if (name == "heap") {
      res.set_content(heapProfile(), "text/xml; charset=utf-8");
    } else {
      res.status = 404;
      res.set_content("Unknown profile\n", "text/plain");
    }
  });
}

ProfilingListener::~ProfilingListener() { Stop(); }

Status ProfilingListener::Listen(const std::string& addr) {
  Result<HostPort> parsed = SplitHostPort(addr);
  if (!parsed.ok()) return parsed.status();
  std::string host = parsed->host.empty() ? "0.0.0.0" : parsed->host;
  errno = 0;
  int port = parsed->port;
  if (port == 0) {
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
