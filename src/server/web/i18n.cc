/*
 * Builds the console's per-language text catalogs from two JSON files and picks the language for a
 * request. Catalogs::Load reads en.json and then zh.json into flat key-to-text maps, fills gaps in
 * the Chinese map from the English one, and builds a Catalog for each. Each Catalog records the
 * {{names}} its texts use and keeps its "js_" texts as one JSON object. ChooseLanguage prefers a
 * valid cookie, then the Accept-Language entry with the highest quality. FillText replaces
 * {{name}} tags, and Catalog::Fill applies it to a looked-up text.
 */
#include "server/web/i18n.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "libs/errno_status.h"
#include "libs/fd_io.h"
#include "libs/unique_fd.h"
#include "server/web/context.h"
#include "server/web/form.h"

namespace halyard::server::web {
namespace {

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The language of one Accept-Language tag; false for a language the console has no catalog of.
bool languageOfTag(std::string_view tag, Language* language) {
  const std::string lower = lowerAscii(tag);
  // The primary subtag is what comes before the first '-', or the whole tag when there is none:
  // "zh-TW" and "ZH" both give "zh".
  const std::string_view primary = std::string_view(lower).substr(0, lower.find('-'));
  if (primary == "zh") {
    *language = Language::kChinese;
  } else if (primary == "en" || primary == "*") {
    *language = Language::kEnglish;
  } else {
    return false;
  }
  return true;
}

// The quality of one Accept-Language entry's parameters (";q=0.8"): 1 without one, -1 when it
// is not a number from 0 to 1.
double qualityOf(std::string_view params) {
  double quality = 1;
  while (!params.empty()) {
    const size_t semicolon = params.find(';');
    std::string_view param = TrimSpace(params.substr(0, semicolon));
    params = semicolon == std::string_view::npos ? "" : params.substr(semicolon + 1);
    // Parameters other than q= are skipped; when several q= appear, each overwrites quality, so
    // the last valid one counts.
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    param.remove_prefix(2);
    // from_chars must consume the whole value: "0.8x" or an empty "q=" gives -1.
    const auto [end, error] = std::from_chars(param.data(), param.data() + param.size(), quality);
    if (error != std::errc() || end != param.data() + param.size() || quality < 0 || quality > 1) {
      return -1;
    }
  }
  return quality;
}

// Every name that a {{tag}} of `text` looks up ("a.b" gives "a" and "b"), added to `names`
// once each.
void addFilledNames(std::string_view text, std::vector<std::string>& names) {
  for (size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at + 2)) {
    const size_t end = text.find("}}", at + 2);
    // An unclosed "{{" ends the scan, so names after it are not collected.
    if (end == std::string_view::npos) break;
    std::string_view tag = TrimSpace(text.substr(at + 2, end - at - 2));
    while (!tag.empty()) {
      const size_t dot = tag.find('.');
      const std::string name(tag.substr(0, dot));
      // Empty pieces, as in "a..b" or "{{}}", add nothing.
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
      }
      if (dot == std::string_view::npos) break;
      tag.remove_prefix(dot + 1);
    }
  }
}

Result<Catalog::Texts> readTexts(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrnoStatus("open " + path, errno);
  Result<std::string> text = ReadAll(fd.get(), path);
  if (!text.ok()) return text.status();
  // Parsed without exceptions: malformed JSON yields a discarded value, which is not an object and
  // so reports the same error as a non-object.
  const nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return Status::Error(path + ": not one JSON object of texts");
  Catalog::Texts texts;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (!it.value().is_string()) {
      return Status::Error(fmt::format("{}: the text of {} is not a string", path, it.key()));
    }
    texts.emplace(it.key(), it.value().get<std::string>());
  }
  return texts;
}

}  // namespace

Language ChooseLanguage(std::string_view cookie_header, std::string_view accept_language) {
  Language language = Language::kEnglish;
  if (ParseLanguageCode(ReadCookie(cookie_header, kLanguageCookie), &language)) return language;
  // best starts at 0 and only a strictly higher quality replaces it, so entries with q=0 or an
  // invalid q (-1) never win, and the first of equal entries stays. Example: "fr, zh;q=0.8,
  // en;q=0.8" skips fr, takes zh at 0.8, and en does not beat it.
  double best = 0;
  language = Language::kEnglish;
  while (!accept_language.empty()) {
    const size_t comma = accept_language.find(',');
    const std::string_view entry = accept_language.substr(0, comma);
    accept_language = comma == std::string_view::npos ? "" : accept_language.substr(comma + 1);
    const size_t semicolon = entry.find(';');
    Language of_tag;
    if (!languageOfTag(TrimSpace(entry.substr(0, semicolon)), &of_tag)) continue;
    const double quality =
        semicolon == std::string_view::npos ? 1 : qualityOf(entry.substr(semicolon + 1));
    if (quality > best) {
      best = quality;
      language = of_tag;
    }
  }
  return language;
}

std::string_view LanguageCode(Language language) {
  return language == Language::kChinese ? "zh" : "en";
}

bool ParseLanguageCode(std::string_view code, Language* language) {
  if (code == "en") {
    *language = Language::kEnglish;
  } else if (code == "zh") {
    *language = Language::kChinese;
  } else {
    return false;
  }
  return true;
}

std::string FillText(std::string_view text,
                     const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  // from marks the end of the last tag, and the text between tags is copied as is. Example: "Hi {{
  // who }}!" with who="Ann" gives "Hi Ann!", and with no value for who it gives "Hi !".
  for (size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", from)) {
    const size_t end = text.find("}}", at + 2);
    // An unclosed "{{" and everything after it are copied literally by the final append.
    if (end == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    const std::string_view name = TrimSpace(text.substr(at + 2, end - at - 2));
    // When several pairs share a name, the first one wins.
    for (const auto& [have, value] : values) {
      if (have == name) {
        out += value;
        break;
      }
    }
    from = end + 2;
  }
  out.append(text.substr(from));
  return out;
}

Catalog::Catalog(Texts texts) : texts_(std::move(texts)) {
  nlohmann::json script = nlohmann::json::object();
  for (const auto& [key, text] : texts_) {
    // filled_names_ follows the hash map's iteration order, not the order of the file.
    addFilledNames(text, filled_names_);
    if (key.starts_with("js_")) script[key] = text;
  }
  script_json_ = SafeJson(script);
}

const std::string& Catalog::Text(const std::string& key) const {
  auto it = texts_.find(key);
  // For a missing key, the returned reference is the argument itself, so it is valid only as long
  // as the caller's key.
  return it == texts_.end() ? key : it->second;
}

std::string Catalog::Fill(
    const std::string& key,
    const std::vector<std::pair<std::string_view, std::string>>& values) const {
  return FillText(Text(key), values);
}

Catalogs::Catalogs(Catalog::Texts english, Catalog::Texts chinese) {
  // try_emplace leaves existing Chinese texts untouched and copies only the keys Chinese lacks;
  // this has to run before english is moved below.
  for (const auto& [key, text] : english) chinese.try_emplace(key, text);
  english_ = Catalog(std::move(english));
  chinese_ = Catalog(std::move(chinese));
}

Result<std::shared_ptr<const Catalogs>> Catalogs::Load(const std::string& dir) {
  // English is read first, and its error returns before zh.json is opened.
  Result<Catalog::Texts> english = readTexts(dir + "/en.json");
  if (!english.ok()) return english.status();
  Result<Catalog::Texts> chinese = readTexts(dir + "/zh.json");
  if (!chinese.ok()) return chinese.status();
  return std::make_shared<const Catalogs>(std::move(*english), std::move(*chinese));
}

}  // namespace halyard::server::web
