// Settings text: any bytes parse or fail with an error, and every typed getter of a parsed file
// answers without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  halyard::Result<halyard::IniFile> ini = halyard::IniFile::Parse(text);
  if (!ini.ok()) return 0;
  for (const std::string_view section : {"", "app", "rpc", "log", "base", "h", "x"}) {
    for (const std::string_view key :
         {"listen", "secret", "debug", "max", "plain", "huge", "clean_task_log"}) {
      (void)ini->GetString(section, key, "fallback");
      (void)ini->GetBool(section, key, false);
      (void)ini->GetInt(section, key, -1);
      (void)ini->Has(section, key);
    }
  }
  return 0;
}
