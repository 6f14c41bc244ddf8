// Files the shell writes for the desktop to read, replaced whole or not at all.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vm::shell {

// Writes through a temporary file and a rename (parents created, 0755 for directories).
// A symbolic link at `path` (a dotfile manager's) stays: its final target is written.
Status write_file_atomic(const std::string& path, std::string_view content);

}  // namespace vm::shell
