// ReplaceFile: writes a file whole, so that it holds either its old content or the new one, even
// when the process or the machine stops half-way.
#pragma once

#include <string>
#include <string_view>

#include "libs/status.h"

namespace halyard::jsonstore {

// Replaces the content of `path` (made absolute and cleaned like TryOpen) with `text`: writes
// "<path>.tmp" beside it (a leftover one is removed first), flushes it to disk, renames it over
// `path` and flushes the directory. Missing directories are created as TryOpen does. The file keeps
// the permission bits of the one it replaces (a new one gets 0777 less the umask); a symbolic link
// at `path` is followed and its target replaced. Errors name the call and the file ("write
// /d/a.json.tmp: No space left on device"); after an error `path` is unchanged and the temporary
// file is gone. Two concurrent writers of one path must not call it.
Status ReplaceFile(const std::string& path, std::string_view text);

}  // namespace halyard::jsonstore
