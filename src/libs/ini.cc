/*
 * Wraps SimpleIni behind IniFile so callers read settings by section and key with typed fallbacks.
 * Parse loads text into a UTF-8 store held by Impl, with one value per key and section and key
 * names compared without regard to case. Load reads a file whole and hands it to Parse, replacing
 * the parse error with one that names the path. GetString treats a missing or empty value as
 * absent. GetBool and GetInt build on it and return the fallback whenever the text does not parse.
 */
#include "libs/ini.h"

#include <SimpleIni.h>

#include <array>
#include <fstream>
#include <sstream>

#include "libs/errno_status.h"

namespace halyard {

struct IniFile::Impl {
  CSimpleIniCaseA ini{/*a_bIsUtf8=*/true, /*a_bMultiKey=*/false, /*a_bMultiLine=*/false};
};

IniFile::IniFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IniFile::IniFile(IniFile&&) noexcept = default;
IniFile& IniFile::operator=(IniFile&&) noexcept = default;
IniFile::~IniFile() = default;

Result<IniFile> IniFile::Parse(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  SI_Error rc = impl->ini.LoadData(text.data(), text.size());
  if (rc < 0) return Status::Error("parse ini: malformed settings text");
  return IniFile(std::move(impl));
}

Result<IniFile> IniFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrnoStatus("open " + path, errno);
  std::stringstream buffer;
  buffer << in.rdbuf();
  Result<IniFile> parsed = Parse(buffer.str());
  if (!parsed.ok()) return Status::Error("parse " + path + ": malformed settings text");
  return parsed;
}

std::string IniFile::GetString(std::string_view section, std::string_view key,
                               std::string_view fallback) const {
  const char* value =
      impl_->ini.GetValue(std::string(section).c_str(), std::string(key).c_str(), nullptr);
  // An empty value gives the fallback, while Has still reports the key as present.
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

bool IniFile::Has(std::string_view section, std::string_view key) const {
  return impl_->ini.GetValue(std::string(section).c_str(), std::string(key).c_str(), nullptr) !=
         nullptr;
}

bool IniFile::GetBool(std::string_view section, std::string_view key, bool fallback) const {
  bool ok = false;
  // An unknown word and a missing key both give the fallback.
  bool value = ParseBoolWord(GetString(section, key, ""), &ok);
  return ok ? value : fallback;
}

int64_t IniFile::GetInt(std::string_view section, std::string_view key, int64_t fallback) const {
  const std::string text = GetString(section, key, "");
  if (text.empty()) return fallback;
  const size_t first = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // A lone sign has no digits and falls back.
  if (first == text.size()) return fallback;
  int64_t value = 0;
  for (size_t k = first; k < text.size(); k++) {
    const char c = text[k];
    if (c < '0' || c > '9') return fallback;
    // Overflow is checked before the multiply. For "9223372036854775808", the value before the
    // last digit is 922337203685477580, which exceeds (INT64_MAX - 8) / 10 = 922337203685477579,
    // so the fallback is returned. "-9223372036854775808" falls back the same way.
    if (value > (INT64_MAX - (c - '0')) / 10) return fallback;
    value = value * 10 + (c - '0');
  }
  return text[0] == '-' ? -value : value;
}

// Only these exact spellings match. Mixed case such as "tRUE", or surrounding spaces, sets *ok to
// false and returns false.
bool ParseBoolWord(std::string_view word, bool* ok) {
  static constexpr std::array<std::string_view, 13> kTrue = {
      "1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"};
  static constexpr std::array<std::string_view, 13> kFalse = {
      "0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"};
  for (std::string_view w : kTrue) {
    if (word == w) {
      *ok = true;
      return true;
    }
  }
  for (std::string_view w : kFalse) {
    if (word == w) {
      *ok = true;
      return false;
    }
  }
  *ok = false;
  return false;
}

}  // namespace halyard
