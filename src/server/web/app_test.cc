// The console's HTTP side over real sockets: the listener's limits on what a client can send
// before any login (head deadline, head caps, connections per address and in all, ranges), and
// the security headers on every kind of answer.
#include "server/web/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "libs/unique_fd.h"
#include "server/testing/console_fixture.h"
#include "server/web/context.h"

namespace halyard::server::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ConsoleDir;
using testing::TestConsole;

// A connection to 127.0.0.1:`port` from `source`, any address of 127/8.
UniqueFd dial(int port, const char* source = "127.0.0.1") {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) return UniqueFd();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return UniqueFd();
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What arrives until the peer closes, or until `limit` passes.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit = 5s) {
  std::string answer;
  const auto deadline = Clock::now() + limit;
  char buffer[16384];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

// Whether the peer has closed the connection (within `limit`).
bool closedByPeer(int fd, std::chrono::milliseconds limit = 3s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK) <= 0;
}

// One answer (head and Content-Length body) read from a kept-alive connection.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};
Answer readAnswer(int fd, std::string& pending, std::chrono::milliseconds limit = 5s) {
  const auto deadline = Clock::now() + limit;
  Answer answer;
  char buffer[16384];
  auto fill = [&] {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return answer;
  }
  answer.head = pending.substr(0, end + 4);
  size_t length = 0;
  if (size_t at = answer.head.find("Content-Length: "); at != std::string::npos) {
    length = std::stoul(answer.head.substr(at + 16));
  }
  while (pending.size() < end + 4 + length) {
    if (!fill()) return answer;
  }
  answer.status = std::stoi(answer.head.substr(9, 3));
  answer.body = pending.substr(end + 4, length);
  pending.erase(0, end + 4 + length);
  return answer;
}

int statusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

const char kLogin[] = "GET /login HTTP/1.1\r\nHost: t\r\n\r\n";

void expectSecurityHeaders(const std::string& head) {
  EXPECT_NE(head.find("\r\nContent-Security-Policy: default-src 'self'; "), std::string::npos)
      << head;
  EXPECT_NE(head.find("frame-ancestors 'none'"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nReferrer-Policy: same-origin\r\n"), std::string::npos) << head;
}

// Releases the requests that wait in "/test/block".
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::PublishTestSettings();
    std::string css(1000, 'c');
    dir_.Write("static/big.css", css);
  }

  // The console's routes and the test's own, with `front` as the listener's limits.
  void Start(FrontOptions front) {
    console_ = std::make_unique<TestConsole>(dir_, nullptr, std::move(front), [this](App& app) {
      app.Handle(kGet, "/test/json", [](Context& c) { c.Json(nlohmann::json{{"ok", true}}); });
      app.Handle(kGet, "/test/boom", [](Context&) -> void { throw std::runtime_error("boom"); });
      app.Handle(kPost, "/test/echo", [](Context& c) {
        c.Write(200, "a=" + c.Param("a"), "text/plain; charset=utf-8");
      });
      app.Handle(kGet, "/test/block", [this](Context& c) {
        std::unique_lock<std::mutex> lock(gate_.mu);
        gate_.waiting++;
        gate_.cv.notify_all();
        gate_.cv.wait(lock, [&] { return gate_.open; });
        c.Write(200, "released", "text/plain; charset=utf-8");
      });
    });
  }
  void TearDown() override {
    gate_.Open();  // a failed test may have left requests waiting
    console_.reset();
  }
  int port() { return console_->App().Port(); }

  // A login page request on a new connection from `source`: its status, 0 when none came.
  int loginStatus(const char* source = "127.0.0.1") {
    UniqueFd fd = dial(port(), source);
    std::string pending;
    return sendAll(fd.get(), kLogin) ? readAnswer(fd.get(), pending).status : 0;
  }

  ConsoleDir dir_;
  Gate gate_;
  std::unique_ptr<TestConsole> console_;
};

TEST_F(AppTest, EveryKindOfAnswerCarriesTheSecurityHeaders) {
  Start({.workers = 8});
  std::string many_lines;
  for (int i = 0; i < 101; i++) many_lines += "X-Line-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"HTML page", "GET /login HTTP/1.1\r\n", 200},
      {"JSON answer", "GET /test/json HTTP/1.1\r\n", 200},
      {"static file", "GET /static/app.css HTTP/1.1\r\n", 200},
      {"part of a static file", "GET /static/big.css HTTP/1.1\r\nRange: bytes=0-1\r\n", 206},
      {"redirect to the login", "GET /crontab/task/list HTTP/1.1\r\n", 302},
      {"not-found page", "GET /nothing/here HTTP/1.1\r\n", 404},
      {"error page of a failure", "GET /test/boom HTTP/1.1\r\n", 500},
      {"the listener's own 400", "NOT A REQUEST\r\n", 400},
      {"the front's own 431", "GET /login HTTP/1.1\r\n" + many_lines, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd = dial(port());
    ASSERT_TRUE(sendAll(fd.get(), c.request + "Host: t\r\nConnection: close\r\n\r\n"));
    std::string answer = readUntilClosed(fd.get());
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 300);
    expectSecurityHeaders(answer.substr(0, answer.find("\r\n\r\n") + 4));
  }
}

TEST_F(AppTest, HeadsOverTheCapsGet431) {
  Start({.workers = 8});
  struct Case {
    const char* what;
    int lines;
    size_t line_bytes;
    int status;
  } cases[] = {
      {"100 header lines", 98, 20, 200},  // with Host and Connection
      {"101 header lines", 99, 20, 431},
      {"60 KB in 60 lines", 60, 1000, 200},
      {"over 64 KiB in 70 lines", 70, 1000, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string request = "GET /login HTTP/1.1\r\nHost: t\r\n";
    for (int i = 0; i < c.lines; i++) {
      std::string name = "X-L" + std::to_string(i) + ": ";
      request += name + std::string(c.line_bytes - name.size() - 2, 'v') + "\r\n";
    }
    UniqueFd fd = dial(port());
    ASSERT_TRUE(sendAll(fd.get(), request + "Connection: close\r\n\r\n"));
    EXPECT_EQ(statusOf(readUntilClosed(fd.get())), c.status);
  }
}

TEST_F(AppTest, HeaderFloodIsCutShortAndTheConsoleGoesOn) {
  Start({.workers = 8});
  const auto started = Clock::now();
  UniqueFd fd = dial(port());
  // 8 MB of header lines that never end: the console stops reading at its cap.
  std::thread flood([fd = fd.get()] {
    const std::string lines = [] {
      std::string text;
      for (int i = 0; i < 1000; i++) text += "X-Flood: " + std::string(90, 'a') + "\r\n";
      return text;
    }();
    if (!sendAll(fd, "GET /login HTTP/1.1\r\nHost: t\r\n")) return;
    for (int i = 0; i < 80; i++) {
      if (!sendAll(fd, lines)) return;
    }
  });
  std::string answer = readUntilClosed(fd.get());
  ::shutdown(fd.get(), SHUT_RDWR);
  flood.join();
  EXPECT_TRUE(answer.empty() || statusOf(answer) == 431) << answer.substr(0, 200);
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(loginStatus(), 200);
}

TEST_F(AppTest, SlowOrSilentClientsAreCutOffAtTheDeadline) {
  Start({.workers = 8, .head_timeout = 300ms, .idle_timeout = 300ms, .body_timeout = 300ms});
  // A head trickling in a byte at a time: 408 at the deadline, not at the end of the head.
  UniqueFd slow = dial(port());
  const auto started = Clock::now();
  std::string trickle =
      "GET /login HTTP/1.1\r\nHost: t\r\nX-Slow: 0123456789012345678901234567\r\n";
  for (char byte : trickle) {
    if (!sendAll(slow.get(), std::string(1, byte))) break;
    std::this_thread::sleep_for(20ms);
  }
  std::string answer = readUntilClosed(slow.get());
  EXPECT_EQ(statusOf(answer), 408) << answer;
  expectSecurityHeaders(answer);
  EXPECT_LT(Clock::now() - started, 2s);

  // A body too large to be read with its head, trickling in: cut off at its own deadline.
  UniqueFd trickling = dial(port());
  const auto body_started = Clock::now();
  ASSERT_TRUE(sendAll(trickling.get(),
                      "POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n\r\na="));
  bool cut_off = false;
  for (int i = 0; i < 100 && !cut_off; i++) {
    pollfd p{trickling.get(), POLLIN, 0};
    cut_off = !sendAll(trickling.get(), "x") || ::poll(&p, 1, 20) > 0;
  }
  EXPECT_TRUE(cut_off);
  EXPECT_EQ(readUntilClosed(trickling.get(), 100ms).find("a=x"), std::string::npos);
  EXPECT_LT(Clock::now() - body_started, 2s);

  // A connection that never sends: closed without an answer.
  UniqueFd silent = dial(port());
  EXPECT_TRUE(closedByPeer(silent.get()));
  EXPECT_EQ(readUntilClosed(silent.get(), 100ms), "");

  // A kept-alive connection is let go once idle.
  UniqueFd kept = dial(port());
  std::string pending;
  ASSERT_TRUE(sendAll(kept.get(), kLogin));
  EXPECT_EQ(readAnswer(kept.get(), pending).status, 200);
  EXPECT_TRUE(closedByPeer(kept.get()));
}

TEST_F(AppTest, SlowClientsHoldNoWorker) {
  // Shipped deadlines and caps, two workers: 130 clients sending a head a byte at a time (those
  // past the address cap push out the ones that have waited longest).
  struct Case {
    const char* what;
    std::vector<const char*> sources;
  } cases[] = {
      {"all from the address of the login", {"127.0.0.1"}},
      {"from three addresses, each under its cap", {"127.0.0.2", "127.0.0.3", "127.0.0.4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start({.workers = 2, .slow_after = 200ms});
    std::vector<UniqueFd> slow;
    for (int i = 0; i < 130; i++) {
      slow.push_back(dial(port(), c.sources[i % c.sources.size()]));
      (void)sendAll(slow.back().get(), "G");
    }
    std::this_thread::sleep_for(300ms);
    for (int round = 0; round < 3; round++) {
      const auto started = Clock::now();
      EXPECT_EQ(loginStatus(), 200);
      EXPECT_LT(Clock::now() - started, 3s);
      for (UniqueFd& fd : slow) (void)sendAll(fd.get(), "E");
    }
    console_.reset();
  }
}

TEST_F(AppTest, CapsCloseTheLongestWaitingAndRefuseWhenAllAreServed) {
  struct Case {
    const char* what;
    FrontOptions front;
    const char* other;  // the address of the newcomer, beside the fillers' 127.0.0.2
  } cases[] = {
      {"per address", {.workers = 8, .max_per_address = 3, .slow_after = 300ms}, "127.0.0.2"},
      {"in all",
       {.workers = 8, .max_per_address = 64, .max_connections = 3, .slow_after = 300ms},
       "127.0.0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gate_.open = false;
    gate_.waiting = 0;
    Start(c.front);
    // Three connections that never send. Just opened, they stay: a fourth gets 503.
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 3; i++) {
      silent.push_back(dial(port(), "127.0.0.2"));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(statusOf(readUntilClosed(dial(port(), c.other).get())), 503);
    // Once they have waited a while, the oldest gives way to a new request.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(loginStatus(c.other), 200);
    EXPECT_TRUE(closedByPeer(silent[0].get()));
    silent.clear();
    std::this_thread::sleep_for(100ms);  // until the console has seen them go

    // Three requests being served are never cut off: a fourth connection gets 503.
    std::vector<UniqueFd> blocked;
    for (int i = 0; i < 3; i++) {
      blocked.push_back(dial(port(), "127.0.0.2"));
      ASSERT_TRUE(sendAll(blocked.back().get(), "GET /test/block HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    {
      std::unique_lock<std::mutex> lock(gate_.mu);
      ASSERT_TRUE(gate_.cv.wait_for(lock, 5s, [&] { return gate_.waiting == 3; }));
    }
    UniqueFd refused = dial(port(), c.other);
    std::string answer = readUntilClosed(refused.get());
    EXPECT_EQ(statusOf(answer), 503) << answer;
    expectSecurityHeaders(answer);
    gate_.Open();
    for (UniqueFd& fd : blocked) {
      std::string pending;
      EXPECT_EQ(readAnswer(fd.get(), pending).body, "released");
    }
    console_.reset();
  }
}

TEST_F(AppTest, KeptAliveConnectionsCarryPipelinedAndBodilessRequests) {
  Start({.workers = 8});
  UniqueFd fd = dial(port());
  std::string pending;
  // Two requests in one write: the second waits in the listener's buffer for the first.
  ASSERT_TRUE(
      sendAll(fd.get(), std::string(kLogin) + "GET /test/json HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(readAnswer(fd.get(), pending).status, 200);
  EXPECT_EQ(readAnswer(fd.get(), pending).body, R"({"ok":true})");
  // A POST without Content-Length has no body: answered at once, not at the end of the
  // connection.
  const auto started = Clock::now();
  ASSERT_TRUE(sendAll(fd.get(), "POST /test/echo HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(readAnswer(fd.get(), pending).body, "a=");
  EXPECT_LT(Clock::now() - started, 2s);
  // A small body that comes after its head.
  ASSERT_TRUE(sendAll(fd.get(),
                      "POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n\r\na="));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(sendAll(fd.get(), "1"));
  EXPECT_EQ(readAnswer(fd.get(), pending).body, "a=1");
}

TEST_F(AppTest, RangesAreMergedAndBounded) {
  Start({.workers = 8});
  std::string zeros = "0-";
  for (int i = 1; i < 2700; i++) zeros += ",0-";
  struct Case {
    const char* what;
    std::string range;
    int status;
    size_t body_at_most;
  } cases[] = {
      {"one range", "bytes=0-1", 206, 2},
      {"2,700 whole ranges: the whole body", "bytes=" + zeros, 200, 1000},
      {"a range of 300 digits: the whole body", "bytes=" + std::string(300, '0') + "-", 200, 1000},
      {"overlapping ranges merged into one", "bytes=0-499,100-999", 206, 1000},
      {"two ranges", "bytes=0-1,10-11", 206, 400},
      {"six ranges: the whole body", "bytes=0-0,2-2,4-4,6-6,8-8,10-10", 200, 1000},
      {"past the end", "bytes=5000-", 416, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd = dial(port());
    std::string pending;
    ASSERT_TRUE(sendAll(
        fd.get(), "GET /static/big.css HTTP/1.1\r\nHost: t\r\nRange: " + c.range + "\r\n\r\n"));
    Answer answer = readAnswer(fd.get(), pending);
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_LE(answer.body.size(), c.body_at_most);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, std::string(1000, 'c'));
    }
  }
}

}  // namespace
}  // namespace halyard::server::web
