// Private per-user directories (mode 0700) in shared places such as the temporary
// directory, where another local user could pre-create the name or plant a link.
#pragma once

#include <string>

#include "core/result.h"

namespace vm {

// Creates `path` with mode 0700 when missing (its parent must exist), then checks with
// lstat that it is a directory, not a link, and owned by this user; group and other
// permission bits on our own directory are removed. Fails with a text naming the path.
Status ensure_private_dir(const std::string& path);

}  // namespace vm
