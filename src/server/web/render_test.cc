// The renderer over a throw-away template directory: cached templates against edits, partials,
// the names a page's data is cut down to, and escaping.
#include "server/web/render.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/web/i18n.h"

namespace halyard::server::web {
namespace {

namespace fs = std::filesystem;

// The page, or the error as text, so that a failure shows which.
std::string show(const Result<std::string>& page) {
  return page.ok() ? *page : "error: " + page.status().message();
}

class RenderTest : public ::testing::Test {
 protected:
  RenderTest() {
    char pattern[] = "/tmp/render_test_XXXXXX";
    dir_ = ::mkdtemp(pattern);
    Write("layouts/layout.html", "[{{title}}|{{{content}}}]");
  }
  ~RenderTest() override { fs::remove_all(dir_); }

  // Writes `text` to the template `rel`, dated `mtime` when given.
  void Write(const std::string& rel, const std::string& text,
             std::optional<fs::file_time_type> mtime = std::nullopt) {
    const fs::path path = fs::path(dir_) / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    if (mtime) fs::last_write_time(path, *mtime);
  }

  std::string dir_;
};

TEST_F(RenderTest, AnEditShowsAtTheNextRender) {
  const fs::file_time_type now = fs::file_time_type::clock::now();
  const fs::file_time_type hour_ago = now - std::chrono::hours(1);
  struct Case {
    const char* what;
    fs::file_time_type first_mtime, second_mtime;
    const char* second;
  } cases[] = {
      {"a settled file replaced by one of another size", hour_ago, hour_ago, "new {{x}}!"},
      // Nothing but the age of the stamp tells these two apart.
      {"the same size and stamp: two writes within one tick of the clock", now, now, "NEW {{x}}"},
      {"the same size with another settled stamp", hour_ago, hour_ago - std::chrono::hours(1),
       "NEW {{x}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Renderer renderer(dir_);
    const nlohmann::json data = {{"x", 1}, {"title", "t"}};
    Write("page.html", "old {{x}}", c.first_mtime);
    ASSERT_EQ(show(renderer.Render("page.html", data)), "[t|old 1]");
    Write("page.html", c.second, c.second_mtime);
    std::string want = std::string("[t|") + c.second + "]";
    want.replace(want.find("{{x}}"), 5, "1");
    EXPECT_EQ(show(renderer.Render("page.html", data)), want);
  }
}

TEST_F(RenderTest, PartialsAreReadFromPartialsAndFollowTheirEdits) {
  const Renderer renderer(dir_);
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  Write("page.html", "<{{>outer}}>", hour_ago);
  Write("partials/outer.html", "o({{>inner}})", hour_ago);
  Write("partials/inner.html", "i{{x}}", hour_ago);
  EXPECT_EQ(show(renderer.RenderBare("page.html", {{"x", 1}})), "<o(i1)>");
  Write("partials/inner.html", "I{{x}}");
  EXPECT_EQ(show(renderer.RenderBare("page.html", {{"x", 2}})), "<o(I2)>");
  // An entry of the data with a partial's name wins, and its file need not exist.
  Write("page2.html", "<{{>missing}}>");
  EXPECT_EQ(show(renderer.RenderBare("page2.html", {{"missing", "m"}})), "<m>");
  // A partial met twice on separate branches is fine; one that includes itself is an error,
  // where the library would recurse until the stack runs out.
  Write("partials/twice.html", "t");
  Write("partials/both.html", "{{>twice}}");
  Write("diamond.html", "{{>twice}}{{>both}}");
  EXPECT_EQ(show(renderer.RenderBare("diamond.html", nlohmann::json::object())), "tt");
  Write("loop.html", "{{>a}}");
  Write("partials/a.html", "a{{>b}}");
  Write("partials/b.html", "b{{>a}}");
  EXPECT_EQ(show(renderer.RenderBare("loop.html", nlohmann::json::object())),
            "error: partial a includes itself");
}

// The data is cut down to the names the templates use; every way of naming an entry must keep
// it.
TEST_F(RenderTest, EveryWayOfNamingAnEntryKeepsIt) {
  const Renderer renderer(dir_);
  const nlohmann::json data = {
      {"client", {{"online", true}, {"Name", "n"}}},
      {"rows", {{{"a", 1}, {"b", "<b>"}}, {{"a", 2}, {"b", "&"}}}},
      {"flag", false},
      {"raw", "<i>"},
      {"spaced", "s"},
      {"unused", {{"deep", "u"}}},
  };
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"{{#client.online}}on {{client.Name}}{{/client.online}}", "on n"},
      {"{{#rows}}{{a}}={{b}};{{/rows}}", "1=&lt;b&gt;;2=&amp;;"},
      {"{{^flag}}no{{/flag}}{{{raw}}}{{& raw}}", "no<i><i>"},
      {"{{ spaced }}{{# client }}{{ Name }}{{/ client }}", "sn"},
      // Past a delimiter change the names cannot be told apart from text: nothing is left out.
      {"{{=<% %>=}}<% spaced %><% unused.deep %>", "su"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    Write("names.html", c.tmpl);
    EXPECT_EQ(show(renderer.RenderBare("names.html", data)), c.want);
  }
}

TEST_F(RenderTest, EscapesAsTheLibraryDoesAndKeepsTheFunctions) {
  const Renderer renderer(dir_);
  Write("page.html",
        "{{text}}|{{#date}}{{t}}{{/date}}|{{#formatMs}}%.3f {{cost}} 1000000000{{/formatMs}}");
  const nlohmann::json data = {{"text", "a&b<c>d\"e'f"}, {"t", 0}, {"cost", 1500000000}};
  EXPECT_EQ(show(renderer.RenderBare("page.html", data)),
            "a&amp;b&lt;c&gt;d&quot;e&apos;f|0|1.500");
}

TEST_F(RenderTest, ErrorsNameTheTemplate) {
  const Renderer renderer(dir_);
  Write("bad.html", "{{#open}}");
  Result<std::string> bad = renderer.Render("bad.html", nlohmann::json::object());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("template bad.html: "), std::string::npos);
  Result<std::string> gone = renderer.Render("gone.html", nlohmann::json::object());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.status().message(), "open " + dir_ + "/gone.html: No such file or directory");
  Write("cached.html", "c", fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(renderer.Render("cached.html", nlohmann::json::object()).ok());
  fs::remove(fs::path(dir_) / "cached.html");
  EXPECT_FALSE(renderer.Render("cached.html", nlohmann::json::object()).ok());
  EXPECT_FALSE(renderer.Render("../x.html", nlohmann::json::object()).ok());
}

// Renders share the cached templates while a writer replaces the page: every render shows one
// whole version.
TEST_F(RenderTest, ConcurrentRendersDuringEdits) {
  const Renderer renderer(dir_);
  Write("page.html", "version {{v}} A");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        Result<std::string> page = renderer.RenderBare("page.html", {{"v", 1}});
        if (!page.ok() || (*page != "version 1 A" && *page != "version 1 BB")) {
          ++bad;
        }
      }
    });
  }
  std::thread writer([&] {
    for (int n = 0; !stop; ++n) {
      const fs::path tmp = fs::path(dir_) / "page.tmp";
      std::ofstream(tmp) << (n % 2 == 0 ? "version {{v}} BB" : "version {{v}} A");
      fs::rename(tmp, fs::path(dir_) / "page.html");
    }
  });
  for (std::thread& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(RenderTest, TextsOfTheCatalog) {
  // "x" is named by no template but filled into a text by {{#tf}}: the data must keep it.
  Write("rows.html", "{{#rows}}<{{t.plain}}|{{#tf}}filled{{/tf}}>{{/rows}}{{{scriptTexts}}}");
  const Catalogs catalogs(
      {{"plain", "a & b"}, {"filled", "<b>{{x}}</b> of {{title}}"}, {"js_only", "<script>"}},
      {{"plain", "甲"}});
  const nlohmann::json data = {{"title", "T"},
                               {"rows", nlohmann::json::array({{{"x", "<1>"}}, {{"x", "2"}}})}};
  const Renderer renderer(dir_);
  EXPECT_EQ(show(renderer.Render("rows.html", data, &catalogs.For(Language::kEnglish))),
            "[T|<a &amp; b|<b>&lt;1&gt;</b> of T><a &amp; b|<b>2</b> of T>"
            "{\"js_only\":\"\\u003cscript\\u003e\"}]");
  // A key the Chinese catalog lacks shows the English text.
  EXPECT_EQ(show(renderer.RenderBare("rows.html", data, &catalogs.For(Language::kChinese))),
            "<甲|<b>&lt;1&gt;</b> of T><甲|<b>2</b> of T>{\"js_only\":\"\\u003cscript\\u003e\"}");
}

}  // namespace
}  // namespace halyard::server::web
