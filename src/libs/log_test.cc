/*
 * Tests the line format, the handling of a trailing line break, the escaping of control bytes,
 * Join, and Capture across threads. StderrToFile points file descriptor 2 at a temporary file, and
 * Restore puts the saved descriptor back and returns the file's text. Each test therefore compares
 * exactly what its own log calls wrote, and where a Capture is alive it also checks that the
 * captured messages match the written ones.
 */
#include "libs/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace halyard::log {
namespace {

// Redirects standard error into a temporary file for the life of the object.
class StderrToFile {
 public:
  // The file name carries the process id, so test processes sharing one temporary directory write
  // to different files.
  StderrToFile() : path_(testing::TempDir() + "/stderr_" + std::to_string(::getpid())) {
    saved_ = ::dup(STDERR_FILENO);
    FILE* f = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(f), STDERR_FILENO);
    std::fclose(f);
  }
  ~StderrToFile() { Restore(); }
  std::string Restore() {
    // saved_ becomes -1 after the first restore, so the destructor after an explicit Restore()
    // only rereads the file.
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(Log, LineFormatHasLocalTimeBaseNameAndLine) {
  StderrToFile redirect;
  // The LOGF call sits on the next line, so its __LINE__ is this value plus one.
  const int line = __LINE__ + 1;
  LOGF("taskPool: clean {} {}", "backup", 3);
  std::string out = redirect.Restore();
  std::regex form(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cc:(\d+): taskPool: clean backup 3\n)");
  std::smatch m;
  // regex_match must cover the whole output, so exactly one line with one final line feed was
  // written.
  ASSERT_TRUE(std::regex_match(out, m, form)) << out;
  EXPECT_EQ(m[1].str(), std::to_string(line));
}

TEST(Log, OwnLineBreakIsNotDoubled) {
  StderrToFile redirect;
  LOGF("client.Call({}, args, reply) error ({}) \n", "Logic.Ping", "EOF");
  std::string out = redirect.Restore();
  EXPECT_TRUE(out.ends_with(": client.Call(Logic.Ping, args, reply) error (EOF) \n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(Log, ControlCharactersAreEscapedSoAMessageIsOneLine) {
  struct Case {
    const char* what;
    std::string message;
    std::string written;  // after "file:line: ", up to the line's own end
  } cases[] = {
      {"a line feed inside cannot start a forged line",
       "task x\n2018/09/06 06:47:05 crontab.cc:24: forged",
       "task x\\n2018/09/06 06:47:05 crontab.cc:24: forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"NUL, ESC and DEL as \\xNN", std::string("a\0b\x1b[31mc\x7f", 10), "a\\x00b\\x1b[31mc\\x7f"},
      {"other C0 bytes", "\x01\x1f", "\\x01\\x1f"},
      {"UTF-8 and backslashes pass unchanged", "任务 \\n ok", "任务 \\n ok"},
      {"only the one trailing line feed is dropped", "a\n\n", "a\\n"},
      {"a trailing CR LF keeps its CR escaped", "a\r\n", "a\\r"},
      {"a line feed before the trailing one is escaped",
       "QueueLength (0) NewMessage (htmlBody) \n<p>hi</p>\n",
       "QueueLength (0) NewMessage (htmlBody) \\n<p>hi</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Created inside the loop, so each case's Messages() holds only that case's line.
    Capture capture;
    StderrToFile redirect;
    Write("x.cc", 7, c.message);
    std::string out = redirect.Restore();
    // Everything after the first " x.cc:7: " is the message as written, followed by the line's own
    // line feed.
    const std::string prefix = " x.cc:7: ";
    const size_t at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at + prefix.size()), c.written + "\n");
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{c.written})
        << "tests see what is written";
  }
}

TEST(Log, JoinSeparatesValuesBySingleBlanks) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Join("rpc quited"), "rpc quited"},
      {Join("client reconnet", "127.0.0.1:20001"), "client reconnet 127.0.0.1:20001"},
      {Join("a", 1, 2.5, true), "a 1 2.5 true"},
      {Join("", "x"), " x"},
      {Join("client reconnet ", "127.0.0.1:1"), "client reconnet  127.0.0.1:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Log, CaptureSeesMessagesOfAllThreads) {
  Capture capture;
  {
    StderrToFile redirect;
    std::vector<std::thread> threads;
    // 4 threads of 50 lines each give the 200 lines and 200 "worker" messages counted below.
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([t] {
        for (int i = 0; i < 50; i++) LOGLN("worker", t, "line", i);
      });
    }
    for (auto& th : threads) th.join();
    std::string out = redirect.Restore();
    // Every line is whole: 200 lines, each ending where the next begins.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 200);
  }
  // Counted after the redirect has ended: the Capture outlives it and still holds every thread's
  // messages.
  EXPECT_EQ(capture.Count("worker"), 200);
  EXPECT_TRUE(capture.Contains("worker 3 line 49"));
}

}  // namespace
}  // namespace halyard::log
