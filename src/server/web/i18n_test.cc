// The choice of a page's language, filling texts, and the shipped catalogs against each other
// and against every text the templates, the script and the handlers ask for.
#include "server/web/i18n.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace halyard::server::web {
namespace {

namespace fs = std::filesystem;

TEST(ChooseLanguageTest, CookieThenAcceptLanguageThenEnglish) {
  constexpr Language en = Language::kEnglish;
  constexpr Language zh = Language::kChinese;
  struct Case {
    const char* cookie;
    const char* accept;
    Language want;
  } cases[] = {
      {"", "", en},
      {"", "zh", zh},
      {"", "zh-CN,zh;q=0.9", zh},
      {"", "ZH-tw", zh},
      {"", "zh-Hant-HK", zh},
      {"", "en-US,en;q=0.9,zh;q=0.8", en},
      {"", "zh;q=0.5, en;q=0.8", en},         // quality wins over order
      {"", "fr-FR, de;q=0.9, zh;q=0.1", zh},  // the only language we have
      {"", "fr, de", en},
      {"", "en;q=0.7, zh;q=0.7", en},  // the first of equals
      {"", "zh;q=0, en;q=0.1", en},    // q=0: not acceptable
      {"", "zh;q=0", en},
      {"", "*;q=0.5, zh;q=0.4", en},
      {"", "zh;q=abc", en},  // a broken quality counts as none
      {"", "zh;q=1.5", en},
      {"", "zh-CN; Q=0.8", zh},
      {"", " , ;q=1, zh", zh},
      {"", "zhx", en},  // not "zh" followed by a subtag
      {"lang=en", "zh-CN", en},
      {"a=1; lang=zh", "en", zh},
      {"lang=fr", "zh", zh},  // not one of ours: the header decides
      {"lang=", "", en},
      {"xlang=zh", "", en},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseLanguage(c.cookie, c.accept), c.want)
        << "cookie \"" << c.cookie << "\", Accept-Language \"" << c.accept << "\"";
  }
}

TEST(CatalogTest, TextsFillsAndFallBack) {
  const Catalogs catalogs({{"a", "A {{n}} of {{m}}{{m}}"}, {"b", "B {{row.n}}"}}, {{"b", "乙"}});
  const Catalog& zh = catalogs.For(Language::kChinese);
  EXPECT_EQ(zh.Text("b"), "乙");
  EXPECT_EQ(zh.Text("a"), "A {{n}} of {{m}}{{m}}");  // from the English catalog
  EXPECT_EQ(zh.Text("missing"), "missing");
  EXPECT_EQ(zh.Fill("a", {{"n", "<1>"}, {"m", "x"}}), "A <1> of xx");
  EXPECT_EQ(zh.Fill("a", {{"m", "x"}}), "A  of xx");  // a name without a value is left out
  EXPECT_EQ(FillText("{{ n }} {{n", {{"n", "1"}}), "1 {{n");
  EXPECT_EQ(std::set<std::string>(zh.FilledNames().begin(), zh.FilledNames().end()),
            (std::set<std::string>{"n", "m"}));
  const Catalog& en = catalogs.For(Language::kEnglish);
  EXPECT_EQ(std::set<std::string>(en.FilledNames().begin(), en.FilledNames().end()),
            (std::set<std::string>{"n", "m", "row"}));
}

TEST(CatalogTest, LoadErrorsNameTheFile) {
  const fs::path dir = fs::temp_directory_path() / ("catalog_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const char* name, const char* text) { std::ofstream(dir / name) << text; };
  write("en.json", R"({"a": "A"})");
  EXPECT_NE(Catalogs::Load(dir.string()).status().message().find("zh.json"), std::string::npos);
  write("zh.json", R"(["a"])");
  EXPECT_NE(Catalogs::Load(dir.string()).status().message().find("not one JSON object"),
            std::string::npos);
  write("zh.json", R"({"a": 1})");
  EXPECT_NE(Catalogs::Load(dir.string()).status().message().find("text of a"), std::string::npos);
  write("zh.json", R"({"a": "甲"})");
  Result<std::shared_ptr<const Catalogs>> loaded = Catalogs::Load(dir.string());
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ((*loaded)->For(Language::kChinese).Text("a"), "甲");
  fs::remove_all(dir);
}

// The shipped catalogs and every place that asks them for a text.
class ShippedCatalogsTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::vector<std::string> keysOf(const char* code) {
    const nlohmann::ordered_json texts = nlohmann::ordered_json::parse(
        read(fs::path(HALYARD_SOURCE_DIR) / "i18n" / (std::string(code) + ".json")));
    std::vector<std::string> keys;
    for (const auto& [key, text] : texts.items()) keys.push_back(key);
    return keys;
  }
  // Each first group of `pattern` in the files below `dir` whose names end in `ext`, with the
  // file it is in.
  static std::vector<std::pair<std::string, std::string>> uses(const char* dir, const char* ext,
                                                               const std::regex& pattern) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(HALYARD_SOURCE_DIR) / dir)) {
      if (!entry.is_regular_file() || !entry.path().string().ends_with(ext)) continue;
      const std::string text = read(entry.path());
      for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        found.emplace_back((*it)[1], entry.path().lexically_relative(HALYARD_SOURCE_DIR));
      }
    }
    return found;
  }
};

TEST_F(ShippedCatalogsTest, BothLanguagesHaveTheSameKeys) {
  const std::vector<std::string> en = keysOf("en");
  const std::vector<std::string> zh = keysOf("zh");
  EXPECT_EQ(std::set<std::string>(en.begin(), en.end()).size(), en.size()) << "a repeated key";
  EXPECT_EQ(std::set<std::string>(en.begin(), en.end()),
            std::set<std::string>(zh.begin(), zh.end()));
  Result<std::shared_ptr<const Catalogs>> loaded =
      Catalogs::Load((fs::path(HALYARD_SOURCE_DIR) / "i18n").string());
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
}

TEST_F(ShippedCatalogsTest, EveryTextAskedForExists) {
  const std::vector<std::string> en = keysOf("en");
  const std::set<std::string> keys(en.begin(), en.end());
  std::vector<std::pair<std::string, std::string>> asked;
  auto add = [&](const char* dir, const char* ext, const char* pattern) {
    for (auto& use : uses(dir, ext, std::regex(pattern))) asked.push_back(std::move(use));
  };
  add("template", ".html", R"(\{\{\{?[#^/]?\s*t\.(\w+))");           // {{t.key}}, {{{t.key}}}
  add("template", ".html", R"(\{\{#tf\}\}\s*(\w+)\s*\{\{/tf\}\})");  // {{#tf}}key{{/tf}}
  add("static/js", ".js", R"(\bT\('(\w+)')");                        // T('key', ...)
  add("src/server", ".cc", R"re(\b(?:Text|Fill)\("(\w+)")re");  // c.Text("key"), c.Fill("key", ...)
  EXPECT_GT(asked.size(), 100u);                                // the patterns still find the uses
  for (const auto& [key, file] : asked) {
    if (file.ends_with("_test.cc")) continue;
    EXPECT_TRUE(keys.count(key)) << file << " asks for \"" << key << "\", which en.json lacks";
    if (file.ends_with(".js")) {
      EXPECT_TRUE(key.starts_with("js_")) << file << ": the script only gets js_ texts: " << key;
    }
  }
}

}  // namespace
}  // namespace halyard::server::web
