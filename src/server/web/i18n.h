// The console's message catalogs: one flat table of texts per language (English and Chinese),
// read once at start from i18n/<code>.json, and the choice of a page's language from the
// language cookie and the browser's Accept-Language.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/status.h"

namespace halyard::server::web {

enum class Language { kEnglish, kChinese };

// The cookie that keeps the language picked with the page footer's switch: "en" or "zh".
inline constexpr std::string_view kLanguageCookie = "lang";

// The language a page is shown in: the language cookie of `cookie_header` when it names one of
// ours, else the acceptable language of `accept_language` with the highest quality (the first
// of equals; "zh", "zh-CN", "zh-TW"... are Chinese, "en-*" English, "*" English), else English.
Language ChooseLanguage(std::string_view cookie_header, std::string_view accept_language);

// "en" or "zh": the catalog's file name and the cookie's value.
std::string_view LanguageCode(Language language);
// The language of code "en" or "zh"; false for any other text.
bool ParseLanguageCode(std::string_view code, Language* language);

// The texts of one language. A text may name values as {{name}}: templates fill them with
// {{#tf}}key{{/tf}} from the page's data, handlers with Fill.
class Catalog {
 public:
  using Texts = std::unordered_map<std::string, std::string>;

  Catalog() = default;
  explicit Catalog(Texts texts);

  // The text of `key`; the key itself when the catalog has none, so that a missing text shows.
  const std::string& Text(const std::string& key) const;
  // The text of `key` with each {{name}} replaced by its value in `values` (as given, not
  // escaped); a name without a value is left out.
  std::string Fill(const std::string& key,
                   const std::vector<std::pair<std::string_view, std::string>>& values) const;

  const Texts& All() const { return texts_; }
  // Every name that some text fills in: what the page's data must keep for {{#tf}}.
  const std::vector<std::string>& FilledNames() const { return filled_names_; }
  // The texts whose key starts with "js_", as one JSON object safe to put inside a page: what
  // the page's script shows.
  const std::string& ScriptJson() const { return script_json_; }

 private:
  Texts texts_;
  std::vector<std::string> filled_names_;
  std::string script_json_ = "{}";
};

// Both catalogs. Immutable once built; shared by every request.
class Catalogs {
 public:
  // Empty catalogs: every text is its key.
  Catalogs() = default;
  // `chinese` lacks a key of `english`: the English text stands in.
  Catalogs(Catalog::Texts english, Catalog::Texts chinese);

  // Reads `dir`/en.json and `dir`/zh.json, each one JSON object of key to text. Errors: a file
  // that can't be read, that is no such object, or a text that is not a string.
  static Result<std::shared_ptr<const Catalogs>> Load(const std::string& dir);

  const Catalog& For(Language language) const {
    return language == Language::kChinese ? chinese_ : english_;
  }

 private:
  Catalog english_;
  Catalog chinese_;
};

// `text` with each {{name}} replaced by its value in `values`; a name without a value is left
// out.
std::string FillText(std::string_view text,
                     const std::vector<std::pair<std::string_view, std::string>>& values);

}  // namespace halyard::server::web
