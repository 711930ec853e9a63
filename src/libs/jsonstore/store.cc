/*
 * Loads a store's data with a fallback to its swap copy, and derives the swap file's path beside
 * the data file. loadFile opens, reads, parses and type-checks in turn, and stops at the first
 * failure with a Status. LoadWithFallback logs each failure and tries the second file only after
 * the first has failed.
 */
#include "libs/jsonstore/store.h"

#include <fcntl.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "libs/fd_io.h"
#include "libs/log.h"
#include "libs/try_open.h"
#include "libs/unique_fd.h"

namespace halyard::jsonstore {
namespace {

using nlohmann::json;

// Reads `path` (created empty when missing) and hands its JSON object or null to `decode`.
Status loadFile(const std::string& path, const std::function<Status(const json&)>& decode) {
  // O_CREAT makes a missing file an empty one, so a missing file fails with "nothing to read"
  // rather than with an open error.
  Result<UniqueFd> fd = TryOpen(path, O_RDWR | O_CREAT);
  if (!fd.ok()) return fd.status();
  Result<std::string> content = ReadAll(fd->get(), path);
  if (!content.ok()) return content.status();
  if (content->empty()) return Status::Error("nothing to read from " + path);
  json doc;
  try {
    doc = json::parse(*content);
  } catch (const json::exception& e) {
    return Status::Error(e.what());
  }
  // Null passes, so a file holding just "null" reaches `decode`.
  if (!doc.is_object() && !doc.is_null()) {
    return Status::Error("json: cannot unmarshal " + std::string(doc.type_name()) +
                         " into the store");
  }
  return decode(doc);
}

}  // namespace

std::string BesideFile(const std::string& path, std::string_view name) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return std::string(name);
  return (dir / name).lexically_normal().string();
}

void LoadWithFallback(const std::string& data_file, const std::string& swap_file,
                      const std::function<Status(const json&)>& decode) {
  // Only a failure of the data file leads to the swap file.
  if (Status s = loadFile(data_file, decode); !s.ok()) {
    LOGF("failed recover {}", s.message());
    if (Status swap = loadFile(swap_file, decode); !swap.ok()) {
      LOGF("failed recover {}", swap.message());
    }
  }
}

}  // namespace halyard::jsonstore
