/*
 * Tests the profiling listener over loopback HTTP. The first test serves it on a free port and
 * checks each route's status and part of its body; the second checks that a port already held by
 * another listener is refused with a "listen tcp" error.
 */
#include "client/observe/pprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace halyard::client {
namespace {

TEST(ProfilingListener, ServesItsRoutesAndNothingElse) {
  std::unique_ptr<HttpListener> owned = NewProfilingListener();
  HttpListener& listener = *owned;
  ASSERT_TRUE(listener.Listen("127.0.0.1:0").ok());
  std::jthread serving([&] { listener.Serve(); });
  // Declared after the serving thread, so it is destroyed first: Stop makes Serve return before
  // the jthread's destructor joins it, even when an ASSERT returns early.
  struct StopOnExit {
    HttpListener& l;
    ~StopOnExit() { l.Stop(); }
  } stop_on_exit{listener};
  httplib::Client http("127.0.0.1", listener.Port());

  struct Case {
    const char* path;
    int status;
    const char* contains;
  } cases[] = {
      {"/debug/pprof/", 200, "profile"},
      {"/debug/pprof/cmdline", 200, "observe_test"},
      {"/debug/pprof/threads", 200, "threads: "},
      {"/debug/pprof/symbol", 200, "num_symbols: 1"},
      {"/debug/pprof/nosuch", 404, ""},
      {"/debug/vars", 404, ""},
      {"/", 404, ""},
  };
  for (const auto& c : cases) {
    auto res = http.Get(c.path);
    ASSERT_TRUE(res) << c.path << " " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_THAT(res->body, testing::HasSubstr(c.contains)) << c.path;
  }
  // A sanitizer build has no profiler and says so; elsewhere a one-second profile is served.
  auto profile = http.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->status == 200 || profile->status == 501) << profile->status;
}

TEST(ProfilingListener, TakenPortIsAnError) {
  HttpListener first;
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  HttpListener second;
  // Port 0 let the first listener take a free port; Port() reports that port so the second
  // listener can ask for it.
  Status s = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), testing::HasSubstr("listen tcp 127.0.0.1:"));
}

}  // namespace
}  // namespace halyard::client
