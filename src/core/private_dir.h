// Private per-user directories (mode 0700): the data directory in the home and the HLS root in
// the shared temporary directory, where another local user could pre-create the name or plant a link.
#pragma once

#include <string>

#include "core/result.h"

namespace vm {

struct PrivateDirOptions {
  bool create_parents = false;  // missing parents are made with the default mode (0755 under umask 022)
  // The data directory may be a symbolic link to a directory of ours (data moved to
  // another disk); in the shared temporary directory a link is always refused.
  bool accept_link_to_own_dir = false;
};

// Creates `path` with mode 0700 when missing, then checks with lstat that it is a directory,
// not a link (unless accepted: then its target is checked), and owned by this user; group
// and other permission bits on our own directory are removed. Fails with a text naming the
// path.
Status ensure_private_dir(const std::string& path, PrivateDirOptions options = {});

}  // namespace vm
