// Reading INI settings files (client.ini, server.ini): sections, keys and the typed getters with
// this system's defaulting rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "libs/status.h"

namespace halyard {

class IniFile {
 public:
  // Reads and parses `path`. Errors: "open <path>: <reason>" or "parse <path>: ..." .
  static Result<IniFile> Load(const std::string& path);
  // Parses INI text held in memory.
  static Result<IniFile> Parse(std::string_view text);

  IniFile(IniFile&&) noexcept;
  IniFile& operator=(IniFile&&) noexcept;
  ~IniFile();

  // The value of `key` in `section`, or `fallback` when it is absent or empty.
  std::string GetString(std::string_view section, std::string_view key,
                        std::string_view fallback) const;
  // The value read as a boolean (1 t T true TRUE True y yes YES Yes on ON On, and the same
  // words for false), or `fallback` when it is absent or not one of those words.
  bool GetBool(std::string_view section, std::string_view key, bool fallback) const;
  // The value read as a decimal integer with an optional sign, or `fallback` when it is absent,
  // empty, not such a number or out of range.
  int64_t GetInt(std::string_view section, std::string_view key, int64_t fallback) const;
  // Whether the value is present at all (empty counts as present).
  bool Has(std::string_view section, std::string_view key) const;

 private:
  struct Impl;
  explicit IniFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The boolean words of the settings files; nullopt-like false in `ok` for anything else.
bool ParseBoolWord(std::string_view word, bool* ok);

}  // namespace halyard
