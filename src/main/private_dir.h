// Private per-user directories: created with mode 0700 (missing parents with 0755) and
// checked with lstat to be a directory of ours, not a link.
#pragma once

#include <string>

#include "core/result.h"

namespace vm {

// Creates `path` and missing parents; an existing directory of ours is tightened to 0700.
// Fails with "{path}: {reason}" for a link, a non-directory or a directory of another user.
Status ensure_private_dir(const std::string& path);

}  // namespace vm
