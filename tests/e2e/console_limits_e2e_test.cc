// The console program against floods sent before any login: heads of 80 MB and requests for
// thousands of ranges are answered at once, and the console's memory stays bounded.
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

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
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
      int fd = dial(console_->HttpPort());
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

TEST_F(ConsoleLimitsTest, TenRequestsFor2700RangesGetOneCopyEach) {
  const std::string css = ReadFile(fs::path(HALYARD_SOURCE_DIR) / "static/css/app.css");
  ASSERT_FALSE(css.empty());
  std::string ranges = "bytes=0-";
  for (int i = 1; i < 2700; i++) ranges += ",0-";
  size_t total = 0;
  for (int i = 0; i < 10; i++) {
    int fd = dial(console_->HttpPort());
    ASSERT_TRUE(sendAll(fd, "GET /static/css/app.css HTTP/1.1\r\nHost: t\r\nRange: " + ranges +
                                "\r\nConnection: close\r\n\r\n"));
    std::string answer = readUntilClosed(fd);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 206 ", 0), 0u) << answer.substr(0, 200);
    total += answer.size();
  }
  EXPECT_LT(total, 10 * (css.size() + 1024));
  expectMemoryBounded();
}

}  // namespace
}  // namespace halyard::e2e
