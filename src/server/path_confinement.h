// Confining file requests to allowed roots: canonical paths compared component by
// component, and opens that refuse every symbolic link on the way.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "core/path_inside.h"

namespace vm {

// The canonical form of `target` when it lies inside one of `roots` (equal to a root
// counts); none otherwise or when it cannot be canonicalised. A target holding a NUL
// byte is never resolved.
std::optional<std::filesystem::path> resolve_under_roots(std::span<const std::filesystem::path> roots,
                                                         const std::filesystem::path& target);

// Opens a confined canonical path read-only (non-blocking, so that a FIFO cannot hang,
// close-on-exec) refusing every symbolic link on the way, so that a component swapped for
// a link after the check cannot lead elsewhere; O_NOFOLLOW on the last component where
// openat2 is missing. The descriptor, or -1 with errno.
int open_confined(const std::filesystem::path& canonical);

}  // namespace vm
