// Whole small files read in one go, for the shell's own state and caches.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"

namespace vm::shell {

// The file's bytes; none when it does not exist (ENOENT, ENOTDIR). Fails with
// "open {path}: …" or "read {path}: …" on any other error.
Result<std::optional<std::string>> read_file_text(const std::string& path);

}  // namespace vm::shell
