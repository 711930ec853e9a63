/*
 * Checks the metrics library in two ways: against exact expected text, and against the strict
 * exposition reader. The cases cover counters, gauges, label escaping, bound readers, missing and
 * surplus label values, histograms, bearer-token matching, the reader's refusal of malformed text,
 * and counts kept under concurrent writers and renderers. Where the text is fixed it is compared
 * whole and then parsed, so the renderer and the reader are checked to agree.
 */
#include "libs/metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libs/metrics/testing/exposition.h"

namespace halyard::metrics {
namespace {

using testing::ParseExposition;

TEST(MetricsTest, RendersTheTextFormat) {
  Registry registry;
  CounterFamily& requests =
      registry.AddCounter("app_requests_total", "Requests by route.", {"route", "status"});
  // The HELP text has its backslash and its line feed escaped, while the parentheses and the full
  // stop come out unchanged.
  GaugeFamily& nodes = registry.AddGauge("app_nodes", "Nodes\\by state\n(now).", {"state"});
  GaugeFamily& temperature = registry.AddGauge("app_temperature", "No labels.");
  CounterFamily& mail = registry.AddCounter("app_mail_total", "Mail.", {"result"});

  // Series render sorted by label values, not in creation order: "/a" comes before "/b", and the
  // two additions to "/a" sum to 1 + 3 = 4.
  requests.With({"/b", "200"}).Add(2);
  requests.With({"/a", "404"}).Add();
  requests.With({"/a", "404"}).Add(3);
  // A quote, a backslash and a line feed inside a label value each come out preceded by a
  // backslash, the line feed as "\n", as the third expected line shows.
  requests.With({"a \"quoted\\\" one\nline", "500"}).Add();
  nodes.With({"online"}).Set(3);
  nodes.With({"offline"}).Set(1);
  // Set to 1 and then lowered by 1, so "offline" renders 0.
  nodes.With({"offline"}).Add(-1);
  // A family without label names renders its sample with no braces at all.
  temperature.With({}).Set(-7);
  mail.With({"sent"}).Add(100);
  uint64_t outside = 41;
  // The bound reader wins over the kept series of 100, so "sent" renders 41 + 1 = 42. The lambda
  // captures by reference, so the value is read at rendering time.
  mail.Bind({"sent"}, [&] { return outside + 1; });
  // With alone creates the series at zero, so "queued" is rendered with 0 although nothing was
  // added.
  mail.With({"queued"});
  // The surplus value is dropped, leaving only result="failed" with 1.
  mail.With({"failed", "surplus value"}).Add();

  const std::string text = registry.Render();
  EXPECT_EQ(text,
            "# HELP app_requests_total Requests by route.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/a\",status=\"404\"} 4\n"
            "app_requests_total{route=\"/b\",status=\"200\"} 2\n"
            "app_requests_total{route=\"a \\\"quoted\\\\\\\" one\\nline\",status=\"500\"} 1\n"
            "# HELP app_nodes Nodes\\\\by state\\n(now).\n"
            "# TYPE app_nodes gauge\n"
            "app_nodes{state=\"offline\"} 0\n"
            "app_nodes{state=\"online\"} 3\n"
            "# HELP app_temperature No labels.\n"
            "# TYPE app_temperature gauge\n"
            "app_temperature -7\n"
            "# HELP app_mail_total Mail.\n"
            "# TYPE app_mail_total counter\n"
            "app_mail_total{result=\"failed\"} 1\n"
            "app_mail_total{result=\"queued\"} 0\n"
            "app_mail_total{result=\"sent\"} 42\n");
  Result<std::map<std::string, double>> samples = ParseExposition(text);
  ASSERT_TRUE(samples.ok()) << samples.status().message();
  // Nine samples: three request series, two node states, one temperature and three mail results.
  EXPECT_EQ(samples->size(), 9u);
  EXPECT_EQ(samples->at("app_mail_total{result=\"sent\"}"), 42);
}

TEST(MetricsTest, HistogramsAndBearerTokens) {
  Registry registry;
  Histogram& seconds = registry.AddHistogram("app_run_seconds", "Run time.", {0.1, 1, 60});
  // Bounds are inclusive: 0.05 and 0.1 fall under le="0.1", 0.5 under le="1", 30 under le="60",
  // and 3600 only under "+Inf". Counts are cumulative (2, 3, 4, 5), and the sum is 0.05 + 0.1 +
  // 0.5 + 30 + 3600 = 3630.65.
  for (double v : {0.05, 0.1, 0.5, 30.0, 3600.0}) seconds.Observe(v);
  const std::string text = registry.Render();
  EXPECT_EQ(text,
            "# HELP app_run_seconds Run time.\n"
            "# TYPE app_run_seconds histogram\n"
            "app_run_seconds_bucket{le=\"0.1\"} 2\n"
            "app_run_seconds_bucket{le=\"1\"} 3\n"
            "app_run_seconds_bucket{le=\"60\"} 4\n"
            "app_run_seconds_bucket{le=\"+Inf\"} 5\n"
            "app_run_seconds_sum 3630.65\n"
            "app_run_seconds_count 5\n");
  EXPECT_TRUE(ParseExposition(text).ok()) << ParseExposition(text).status().message();

  // The scheme matches in any case, and extra blanks around the token pass. A shorter token, a
  // missing token, another scheme or a scheme with no blank after it is refused.
  struct Case {
    const char* header;
    bool ok;
  } cases[] = {
      {"Bearer s3cret", true}, {"bearer  s3cret ", true},
      {"BEARER s3cret", true}, {"Bearer s3cre", false},
      {"Bearer", false},       {"Basic s3cret", false},
      {"Bearers3cret", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(BearerAuthorized(c.header, "s3cret"), c.ok) << c.header;
  EXPECT_FALSE(BearerAuthorized("Bearer ", ""));  // no token set: nobody gets in
}

// The reader used by the console's tests must refuse what a scraper refuses, or its checks say
// nothing.
TEST(MetricsTest, ExpositionReaderRefusesMalformedText) {
  const std::string head = "# HELP x_total X.\n# TYPE x_total counter\n";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"a sample before its TYPE", "x_total 1\n# TYPE x_total counter\n"},
      {"no line feed at the end", head + "x_total 1"},
      {"no value", head + "x_total{a=\"b\"}\n"},
      {"a value that is no number", head + "x_total 1x\n"},
      {"an unknown escape", head + "x_total{a=\"\\t\"} 1\n"},
      {"an unterminated label", head + "x_total{a=\"b} 1\n"},
      {"a repeated series", head + "x_total{a=\"b\"} 1\nx_total{a=\"b\"} 2\n"},
      {"a name split in two", head + "x_total 1\n# TYPE y gauge\ny 1\nx_total{a=\"c\"} 1\n"},
      {"TYPE after a sample", "# TYPE y gauge\ny 1\n# HELP y late\n"},
      {"an unknown type", "# TYPE y meter\n"},
      {"another comment", "# hello\n"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseExposition(c.text).ok()) << c.what;
  }
  // Every allowed escape, an empty label value and an exponent value still pass, so the refusals
  // above do not come from a reader that refuses everything.
  EXPECT_TRUE(ParseExposition(head + "x_total{a=\"\\\\\\\"\\n\",b=\"\"} 1.5e3\n").ok());
}

// Writers on new and existing series while renderings run: no count is lost, and every
// rendering is well formed.
TEST(MetricsTest, ConcurrentUpdatesAndRenderings) {
  Registry registry;
  CounterFamily& counter = registry.AddCounter("c_total", "C.", {"worker", "kind"});
  GaugeFamily& gauge = registry.AddGauge("g", "G.");
  constexpr int kWorkers = 4;
  constexpr int kRounds = 5000;
  std::atomic<bool> done{false};
  std::atomic<int> bad_renderings{0};
  // Renders and parses in a loop until the workers finish, so renderings overlap the With calls
  // that create new series.
  std::thread renderer([&] {
    while (!done.load()) {
      if (!ParseExposition(registry.Render()).ok()) bad_renderings++;
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        counter.With({"shared", "x"}).Add();
        // Each worker owns ten series, its own number with kind i % 10, besides the one series
        // that all workers share.
        counter.With({std::to_string(w), std::to_string(i % 10)}).Add();
        gauge.With({}).Add(1);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  done = true;
  renderer.join();
  EXPECT_EQ(bad_renderings.load(), 0);
  Result<std::map<std::string, double>> samples = ParseExposition(registry.Render());
  ASSERT_TRUE(samples.ok()) << samples.status().message();
  EXPECT_EQ(samples->at("c_total{worker=\"shared\",kind=\"x\"}"), kWorkers * kRounds);
  // Kind "7" is hit for i = 7, 17, …, 4997, that is 5000 / 10 = 500 times.
  EXPECT_EQ(samples->at("c_total{worker=\"2\",kind=\"7\"}"), kRounds / 10);
  EXPECT_EQ(samples->at("g"), kWorkers * kRounds);
  // One shared series, 4 workers times 10 kinds, and the unlabelled gauge: 1 + 40 + 1 = 42
  // samples.
  EXPECT_EQ(samples->size(), 1u + kWorkers * 10 + 1);
}

}  // namespace
}  // namespace halyard::metrics
