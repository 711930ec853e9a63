// The console program against floods sent before any login: heads of 80 MB, requests for
// thousands of ranges and for long paths are answered at once, and the console's memory stays
// bounded.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console_fixture.h"

namespace halyard::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The console's peak resident size so far, in KiB.
long peakKiB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What arrives until the console closes the connection (at most 10 s).
std::string readUntilClosed(int fd) {
  std::string answer;
  char buffer[65536];
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

class ConsoleLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_ = std::make_unique<Console>();
    ASSERT_TRUE(console_->Ready()) << console_->Log();
    ASSERT_EQ(console_->Get("/login").status, 200);
    peak_before_ = peakKiB(console_->Pid());
  }
  void expectMemoryBounded() {
    EXPECT_LT(peakKiB(console_->Pid()) - peak_before_, 64 * 1024) << "KiB over the peak before";
    EXPECT_EQ(console_->Get("/login").status, 200) << console_->Log();
  }

  std::unique_ptr<Console> console_;
  long peak_before_ = 0;
};

TEST_F(ConsoleLimitsTest, FourHeadsOf80MBAreCutShort) {
  const std::string lines = [] {
    std::string text;
    for (int i = 0; i < 1000; i++) text += "X-Flood: " + std::string(90, 'a') + "\r\n";
    return text;
  }();
  std::vector<std::thread> floods;
  std::atomic<int> cut_short{0};
  for (int i = 0; i < 4; i++) {
    floods.emplace_back([&] {
      const auto started = Clock::now();
      int fd = DialLoopback(console_->HttpPort());
      std::thread writer([&] {
        if (!sendAll(fd, "GET /login HTTP/1.1\r\nHost: t\r\n")) return;
        for (int sent = 0; sent < 800; sent++) {  // 80 MB
          if (!sendAll(fd, lines)) return;
        }
      });
      std::string answer = readUntilClosed(fd);
      ::shutdown(fd, SHUT_RDWR);
      writer.join();
      ::close(fd);
      if ((answer.empty() || answer.rfind("HTTP/1.1 431 ", 0) == 0) &&
          Clock::now() - started < 5s) {
        cut_short++;
      }
    });
  }
  for (std::thread& t : floods) t.join();
  EXPECT_EQ(cut_short, 4);
  expectMemoryBounded();
}

TEST_F(ConsoleLimitsTest, TenRequestsFor2700RangesGetTheFileOnceEach) {
  const std::string css = ReadFile(fs::path(HALYARD_SOURCE_DIR) / "static/css/app.css");
  ASSERT_FALSE(css.empty());
  std::string ranges = "bytes=0-";
  for (int i = 1; i < 2700; i++) ranges += ",0-";
  size_t total = 0;
  for (int i = 0; i < 10; i++) {
    int fd = DialLoopback(console_->HttpPort());
    ASSERT_TRUE(sendAll(fd, "GET /static/css/app.css HTTP/1.1\r\nHost: t\r\nRange: " + ranges +
                                "\r\nConnection: close\r\n\r\n"));
    std::string answer = readUntilClosed(fd);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
    total += answer.size();
  }
  EXPECT_LT(total, 10 * (css.size() + 1024));
  expectMemoryBounded();
}

TEST_F(ConsoleLimitsTest, LongPathsTakeNoMoreMemoryThanShortOnes) {
  // Two hundred requests at once, with and without a body, from four addresses (each under its
  // connection limit): first for a short path, which puts every worker to use, then for paths of
  // 8,000 bytes.
  auto hammer = [&](const std::string& path) {
    const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<std::thread> clients;
    std::atomic<int> not_found{0};
    for (int i = 0; i < 200; i++) {
      clients.emplace_back([&, i] {
        int fd = DialLoopback(console_->HttpPort(), sources[i % 4]);
        const std::string request =
            (i % 2 == 0 ? "GET " + path + " HTTP/1.1\r\n"
                        : "POST " + path + " HTTP/1.1\r\nContent-Length: 3\r\n") +
            "Host: t\r\nConnection: close\r\n\r\na=b";
        if (sendAll(fd, request) && readUntilClosed(fd).rfind("HTTP/1.1 404 ", 0) == 0) {
          not_found++;
        }
        ::close(fd);
      });
    }
    for (std::thread& t : clients) t.join();
    return not_found.load();
  };
  EXPECT_EQ(hammer("/nothing/here"), 200);
  const long peak_short = peakKiB(console_->Pid());
  EXPECT_EQ(hammer("/" + std::string(8000, 'a')), 200);
  // Matching such a path once per character took megabytes of stack in every worker, 575 MiB in
  // all in a release build; what is left is the sanitizer's quarantine of freed copies.
  EXPECT_LT(peakKiB(console_->Pid()) - peak_short, 128 * 1024) << "KiB over short paths";
  EXPECT_EQ(console_->Get("/login").status, 200);
}

}  // namespace
}  // namespace halyard::e2e
