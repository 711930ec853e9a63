// The node's metrics: what the counters show after events, and who may scrape them.
#include "client/observe/node_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "libs/metrics/testing/exposition.h"

namespace halyard::client {
namespace {

using metrics::testing::ParseExposition;

// Looks up one series in a parsed exposition: -1 when parsing fails or the series is absent, so an
// absent series fails the equality and lower-bound checks below.
double sample(const std::string& text, const std::string& key) {
  Result<std::map<std::string, double>> samples = ParseExposition(text);
  EXPECT_TRUE(samples.ok()) << samples.status().message() << "\n" << text;
  if (!samples.ok()) return -1;
  auto it = samples->find(key);
  return it == samples->end() ? -1 : it->second;
}

TEST(NodeMetrics, CountsShowInTheExposition) {
  BindTaskGauges([] { return 12; }, [] { return 3; });
  // The registry is shared by the whole test process, so counts are compared with their values
  // before; an absent series (-1) counts as 0.
  const double runs_before = std::max(
      0.0, sample(RenderNodeMetrics(), R"(halyard_node_task_runs_total{task="7",status="error"})"));
  const double bytes_before = sample(RenderNodeMetrics(), "halyard_node_log_bytes_written_total");
  // 2.5 s and 0.02 s: both runs fall in the le="5" bucket.
  CountTaskRun(7, "error", 2'500'000'000);
  CountTaskRun(7, "success", 20'000'000);
  CountResidentRestart(4);
  CountLogBytes(100);

  const std::string text = RenderNodeMetrics();
  EXPECT_EQ(sample(text, R"(halyard_node_task_runs_total{task="7",status="error"})"),
            runs_before + 1);
  // Lower bounds where other tests may count the same series.
  EXPECT_GE(sample(text, R"(halyard_node_task_runs_total{task="7",status="success"})"), 1);
  EXPECT_GE(sample(text, R"(halyard_node_task_run_duration_seconds_bucket{le="5"})"), 2);
  EXPECT_GE(sample(text, R"(halyard_node_resident_restarts_total{task="4"})"), 1);
  EXPECT_EQ(sample(text, "halyard_node_log_bytes_written_total"), bytes_before + 100);
  // The gauges read the constants bound above at render time.
  EXPECT_EQ(sample(text, "halyard_node_scheduled_tasks"), 12);
  EXPECT_EQ(sample(text, "halyard_node_resident_tasks"), 3);
  EXPECT_GE(sample(text, "halyard_node_running_processes"), 0);
}

// Where the metrics toolkit's checker is installed, it must accept the exposition too.
TEST(NodeMetrics, PromtoolAcceptsTheExpositionWhereInstalled) {
  CountTaskRun(3, "timeout", 1'000'000);
  const int status = metrics::testing::PromtoolCheck(RenderNodeMetrics());
  // A negative status means the checker isn't installed.
  if (status < 0) GTEST_SKIP() << "no /usr/bin/promtool";
  EXPECT_EQ(status, 0) << RenderNodeMetrics();
}

TEST(NodeMetrics, OnlyABearerOfTheTokenMayScrape) {
  std::unique_ptr<HttpListener> listener = NewMetricsListener("scrape-secret");
  // Port 0 takes any free port; Port() gives the bound one to the client.
  ASSERT_TRUE(listener->Listen("127.0.0.1:0").ok());
  std::jthread serving([&] { listener->Serve(); });
  // Declared after the jthread so it is destroyed first: Stop ends Serve before the jthread joins
  // it.
  struct StopOnExit {
    HttpListener& l;
    ~StopOnExit() { l.Stop(); }
  } stop_on_exit{*listener};
  httplib::Client http("127.0.0.1", listener->Port());

  // Only the Bearer scheme with the exact token passes; the right token under Basic is still
  // refused, and a path with no route gives 404.
  struct Case {
    const char* path;
    const char* authorization;  // nullptr: none
    int status;
  } cases[] = {
      {"/metrics", nullptr, 401},
      {"/metrics", "Bearer wrong", 401},
      {"/metrics", "Basic scrape-secret", 401},
      {"/metrics", "Bearer scrape-secret", 200},
      {"/", "Bearer scrape-secret", 404},
  };
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (c.authorization != nullptr) headers.emplace("Authorization", c.authorization);
    auto res = http.Get(c.path, headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << (c.authorization ? c.authorization : "");
    if (c.status == 200) {
      // The content type is the exposition format's, from metrics::kContentType.
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_TRUE(ParseExposition(res->body).ok());
    }
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
    }
  }
}

}  // namespace
}  // namespace halyard::client
