// TryOpen: open(2) a file, creating its missing parent directories when it does not exist.
#pragma once

#include <string>
#include <string_view>

#include "libs/status.h"
#include "libs/unique_fd.h"

namespace halyard {

// Opens `path` (made absolute against the working directory) with the open(2) `flags`
// (O_RDONLY, O_WRONLY | O_CREAT | O_APPEND, ...; O_CLOEXEC is always added) and mode 0777 before
// the umask. When the file does not exist, creates its parent directory and every missing
// ancestor (0777), then opens once more and returns that result, so a read-only open of a
// missing file still fails with "open /abs/path: No such file or directory".
// Errors: "getwd: ...", "mkdir /abs/dir: ...", "open /abs/path: ...". The caller owns the
// descriptor. Thread-safe.
Result<UniqueFd> TryOpen(std::string_view path, int flags);

// `path` made absolute against the working directory and cleaned lexically ("." and ".."
// resolved, repeated and trailing slashes removed). Error: "getwd: ...".
Result<std::string> AbsolutePath(std::string_view path);

// Creates `dir` and every missing ancestor with `mode`, like `mkdir -p`: ok when `dir`
// already is a directory; "mkdir <p>: Not a directory" when <p> exists as something else.
Status MkdirAll(const std::string& dir, unsigned mode);

}  // namespace halyard
