/*
 * Tests PostJSON against listeners on 127.0.0.1. These are a cpp-httplib stub that records every
 * routed request, a bound port that never listens, a listener that never reads, and a raw socket
 * server that sends one fixed reply. Each test calls PostJSON, then checks the returned status,
 * the log lines gathered by log::Capture, and what the listener saw. A global environment clears
 * the proxy variables before any test runs, so requests reach the listeners directly. The proxy
 * test sets http_proxy only around its own call. StubServer serves on its own thread and keeps its
 * record of requests behind a mutex, because handlers append from server threads while the test
 * reads.
 */
#include "libs/httpclient/post.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/log.h"
#include "libs/thread_annotations.h"

namespace halyard::httpclient {
namespace {

using testing::HasSubstr;

// No proxy from the caller's environment may stand between the tests and 127.0.0.1; the proxy
// test sets its own. Runs before any test starts a thread.
class NoProxyEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // Both spellings of each name are cleared, so neither one can send these requests through a
    // proxy.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
};
// Initialising a namespace-scope constant forces the registration before the tests run; gtest owns
// the environment object from then on.
const testing::Environment* const kNoProxy =
    testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

// One request as the stub saw it.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  // Also holds the REMOTE_ and LOCAL_ entries that the stub adds itself; headerNames filters them
  // out.
  httplib::Headers headers;
};

// An HTTP listener on 127.0.0.1 that records every request; routes are added before use.
class StubServer {
 public:
  StubServer() {
    // The port is chosen by the kernel and known once the constructor returns, so Url works before
    // the serving thread gets going.
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StubServer() {
    while (!server_.is_running()) std::this_thread::yield();  // stop() before listen is lost
    server_.stop();
    // Joining after stop waits for listen_after_bind to return, so server_ is never destroyed
    // while it still serves.
    serving_.join();
  }

  // Answers `method` requests matching `pattern` with `respond`, after recording them.
  void Route(const std::string& method, const std::string& pattern,
             std::function<void(const httplib::Request&, httplib::Response&)> respond) {
    // The handler captures this, so the stub must outlive every request it serves.
    auto handler = [this, respond = std::move(respond)](const httplib::Request& req,
                                                        httplib::Response& res) {
      {
        MutexLock lock(mu_);
        // The request is recorded before respond runs, so it counts as seen even when its answer
        // is a redirect or never completes.
        seen_.push_back({req.method, req.path, req.body, req.headers});
      }
      respond(req, res);
    };
    // Methods other than GET and POST register nothing.
    if (method == "GET") server_.Get(pattern, handler);
    if (method == "POST") server_.Post(pattern, handler);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, so the caller can iterate while server threads keep
  // appending.
  std::vector<Seen> seen() {
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
  Mutex mu_;
  std::vector<Seen> seen_ GUARDED_BY(mu_);
};

// An absent header reads as the empty string.
std::string headerValue(const httplib::Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// The header names a request carried, without the ones the stub itself adds.
std::set<std::string> headerNames(const httplib::Headers& headers) {
  std::set<std::string> names;
  for (const auto& [name, value] : headers) {
    if (name.starts_with("REMOTE_") || name.starts_with("LOCAL_")) continue;
    names.insert(name);
  }
  return names;
}

TEST(PostJSON, AnyStatusIsSuccessAndTheRequestArrivesAsSent) {
  StubServer stub;
  // Large enough that a client would ask for "Expect: 100-continue" on its own.
  const std::string body =
      R"({"TaskName":"备份 <db> & logs","Pad":")" + std::string(2 << 20, 'x') + R"("})";
  // The body mixes multi-byte UTF-8 with < and & and pads it with 2 << 20 = 2097152 bytes, to
  // check it arrives byte for byte. Each status is tried in turn, showing that a 500 succeeds just
  // as a 200 does.
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    const std::string path = "/hook/" + std::to_string(status);
    stub.Route("POST", path, [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(std::string(1 << 20, 'r'), "text/plain");  // read and dropped
    });
    // A successful call must log nothing.
    log::Capture capture;
    EXPECT_TRUE(PostJSON(stub.Url(path), body).ok());
    EXPECT_THAT(capture.Messages(), testing::IsEmpty());

    // Calls run one after another and each adds one entry here, so back() is this iteration's
    // request.
    const Seen seen = stub.seen().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, path);
    EXPECT_TRUE(seen.body == body);  // not EXPECT_EQ: a failure would print 2 MiB
    EXPECT_EQ(headerValue(seen.headers, "Content-Type"), "application/json");
    // Exactly these three names: no Accept, Expect or User-Agent header may reach the server.
    EXPECT_EQ(headerNames(seen.headers),
              (std::set<std::string>{"Content-Length", "Content-Type", "Host"}));
  }
}

TEST(PostJSON, FollowsRedirectsLikeABrowser) {
  struct Case {
    int code;
    const char* method_after;  // of the request to the new location
    bool body_after;
  } cases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
      {307, "POST", true}, {308, "POST", true},
  };
  StubServer stub;
  const std::string landing = stub.Url("/landing");
  // The number in the path is the redirect code to answer with, so one route covers every case.
  stub.Route("POST", R"(/moved/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(landing, std::stoi(req.matches[1]));
  });
  // The landing page accepts both methods, so the second request of each case is answered
  // whichever method it uses.
  stub.Route("GET", "/landing", [](const httplib::Request&, httplib::Response&) {});
  stub.Route("POST", "/landing", [](const httplib::Request&, httplib::Response&) {});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(PostJSON(stub.Url("/moved/" + std::to_string(c.code)), R"({"a":1})").ok());
    // The last request seen is the one sent to the new location.
    const Seen seen = stub.seen().back();
    EXPECT_EQ(seen.path, "/landing");
    EXPECT_EQ(seen.method, c.method_after);
    EXPECT_EQ(seen.body, c.body_after ? R"({"a":1})" : "");
  }
}

TEST(PostJSON, StopsAfterTenRedirects) {
  StubServer stub;
  const std::string loop = stub.Url("/loop");
  // Every request, GET or POST, is redirected back to the same path, so the chain only ends at the
  // client's limit.
  const auto again = [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(loop, 302);
  };
  stub.Route("POST", "/loop", again);
  stub.Route("GET", "/loop", again);
  log::Capture capture;
  const Status s = PostJSON(loop, "{}");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(stub.seen().size(), 11u);  // the POST and ten redirects
  // The logged line carries the same message that the call returns.
  EXPECT_TRUE(capture.Contains("post url " + loop + " fail: " + s.message()));
}

// A port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  // Binding to port 0 on loopback lets the kernel choose a free port, and getsockname reads back
  // which one.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // With no listen, connections to this port are refused. port_ stays 0 if either call fails,
    // which the test asserts against.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(PostJSON, SendFailuresAreLoggedWithTheUrl) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/hook";
  struct Case {
    std::string url;
    std::string error;  // what the error contains
  } cases[] = {
      {"", R"(Post "": unsupported protocol scheme "")"},
      {"127.0.0.1/hook", R"(Post "127.0.0.1/hook": unsupported protocol scheme "")"},
      {"FTP://127.0.0.1/", R"(Post "FTP://127.0.0.1/": unsupported protocol scheme "ftp")"},
      {refused, "Post \"" + refused + "\": Failed to connect"},
  };
  // The scheme in a message is lower-cased, so "FTP" shows as "ftp". A URL with no scheme, the
  // empty one included, fails at sending with an empty scheme rather than as a parse error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    log::Capture capture;
    const Status s = PostJSON(c.url, "{}");
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr(c.error));
    // Exactly one log line, in the send-failure form naming the URL.
    EXPECT_EQ(capture.Messages(),
              std::vector<std::string>{"post url " + c.url + " fail: " + s.message()});
  }
}

// A listener whose connections complete in the kernel's backlog and are never read or answered.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // A backlog of 16 lets connects complete without accept, so the client waits for an answer
    // that never comes.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

 private:
  int fd_;
  int port_ = 0;
};

// The time-out bounds the whole call, not each step of it: a peer that answers a little at a
// time, or through redirects that are each quick enough, is abandoned all the same.
TEST(PostJSON, TheWholeCallEndsAtTheTimeOut) {
  SilentListener silent;
  StubServer stub;
  // /drip writes one byte every 50 ms without end, so no single read stalls, yet the answer never
  // finishes.
  stub.Route("POST", "/drip", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return sink.write("x", 1);  // false once the client has gone
    });
  });
  // Each hop sleeps 150 ms, then 307-redirects to /hop with n one higher. Every hop is quick
  // enough on its own, but three of them take 450 ms.
  const auto hop = [&](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    res.set_redirect(stub.Url("/hop?n=" + std::to_string(std::stoi(req.get_param_value("n")) + 1)),
                     307);
  };
  stub.Route("POST", "/hop", hop);
  const struct {
    const char* what;
    std::string url;
  } cases[] = {
      {"a server that never answers", silent.Url()},
      {"an answer that never ends", stub.Url("/drip")},
      {"redirects of 150 ms each", stub.Url("/hop?n=0")},
  };
  PostOptions options;
  // Left alone, every case would run past 400 ms: the silent listener never answers, the drip
  // never ends, and the third hop ends at 450 ms.
  options.timeout = std::chrono::milliseconds(400);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture capture;
    const auto start = std::chrono::steady_clock::now();
    const Status s = PostJSON(c.url, "{}", options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(s.message(), HasSubstr("Post \"" + c.url + "\": Operation timed out after"));
    // curl counts in whole milliseconds from its own start: it may end a fraction early.
    EXPECT_GE(took, std::chrono::milliseconds(390));
    // A generous upper bound; if there were no limit on the whole call, the drip case would never
    // return.
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(capture.Contains("post url " + c.url + " fail: " + s.message()));
  }
}

TEST(PostJSON, UnbuildableUrlsAreLoggedAsSuch) {
  struct Case {
    const char* url;
    const char* error;  // what the error contains
  } cases[] = {
      {"http://127.0.0.1/a\nb", "invalid control character in URL"},
      {"http://127.0.0.1/a b", R"(invalid character " " in URL)"},
      {"http://127.0.0.1/%zz", R"(invalid URL escape "%zz")"},
      {"http://127.0.0.1/%4", R"(invalid URL escape "%4")"},
      {"http://127.0.0.1:port/", "parse \"http://127.0.0.1:port/\": "},
      {"http://127.0.0.1:99999/", "parse \"http://127.0.0.1:99999/\": "},
      {"http://[::1/", "parse \"http://[::1/\": "},
      {"://127.0.0.1/", "missing protocol scheme"},
  };
  // Cases that check only the "parse \"url\": " prefix leave libcurl's own wording open. A percent
  // sign followed by fewer than two characters reports whatever is left, so "%4" appears as "%4".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    log::Capture capture;
    const Status s = PostJSON(c.url, "{}");
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr(c.error));
    // These fail before any request exists, so the log carries the create-request form rather than
    // the URL form.
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"create req fail: " + s.message()});
  }
}

// A listener that reads one request and answers it with `reply` verbatim, then hangs up.
class OneShotServer {
 public:
  // Bind, listen and the serving thread all start here, so a connection made right after
  // construction is queued and answered. Each instance expects one connection, which the
  // destructor's join waits for.
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::listen(listen_fd_, 1) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    serving_ = std::thread([this] { serveOne(); });
  }
  ~OneShotServer() {
    serving_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  void serveOne() {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    // Read the whole request first: unread bytes would turn the hang-up into a reset.
    std::string request;
    char buf[4096];
    for (;;) {
      // The request is complete once the header end is found and the announced body has arrived.
      // If "\r\n\r\n" starts at offset 120 and Content-Length is 2, that takes 126 bytes.
      const size_t end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Only this exact spelling is matched; a request without it is taken to have no body.
        const size_t cl = request.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". stoul stops at the first non-digit, here the
        // "\r".
        const size_t length = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
        if (request.size() >= end + 4 + length) break;
      }
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      // At end of stream or on an error, reading stops with whatever was received.
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // An empty reply writes nothing, so the client sees the connection close with no answer at
    // all.
    if (!reply_.empty() && ::write(fd, reply_.data(), reply_.size()) < 0) ADD_FAILURE() << "write";
    ::close(fd);
  }

  std::string reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread serving_;
};

TEST(PostJSON, AnAnswerCountsEvenWhenItsBodyBreaksOff) {
  struct Case {
    const char* what;
    const char* reply;
    bool ok;
  } cases[] = {
      {"body shorter than announced",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\n\r\nshort", true},
      {"hang-up without an answer", "", false},
  };
  // The first reply sends a full status line and headers, then only 5 of the 100 announced bytes,
  // so the call succeeds. A hang-up with no bytes at all must fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneShotServer server(c.reply);
    ASSERT_NE(server.port(), 0);
    log::Capture capture;
    const Status s = PostJSON("http://127.0.0.1:" + std::to_string(server.port()) + "/", "{}");
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    // A send-failure line appears only when the call fails.
    EXPECT_EQ(capture.Contains("post url "), !c.ok);
  }
}

TEST(PostJSON, GoesThroughTheProxyOfTheEnvironment) {
  StubServer proxy;
  // ".*" matches any path, so the request is answered however the proxy sees its target.
  proxy.Route("POST", ".*", [](const httplib::Request&, httplib::Response&) {});
  ::setenv("http_proxy", proxy.Url("").c_str(), 1);
  // The .invalid domain never resolves, so success shows the request went to the proxy instead of
  // that host.
  const Status s = PostJSON("http://callback.invalid/hook", R"({"a":1})");
  ::unsetenv("http_proxy");
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(proxy.seen().size(), 1u);
  // Through the proxy, the Host header still names the callback host.
  EXPECT_EQ(headerValue(proxy.seen()[0].headers, "Host"), "callback.invalid");
  EXPECT_EQ(proxy.seen()[0].body, R"({"a":1})");
}

TEST(PostJSON, ConcurrentCallsFromManyThreads) {
  StubServer stub;
  stub.Route("POST", "/hook", [](const httplib::Request&, httplib::Response&) {});
  constexpr int kThreads = 4;
  constexpr int kCalls = 5;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread makes its calls in sequence while the threads overlap. Every call must succeed
    // and be recorded once.
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) ok += PostJSON(stub.Url("/hook"), "{}").ok() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(stub.seen().size(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace halyard::httpclient
