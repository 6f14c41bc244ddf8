/*
 * Tests path containment as a text prefix ending at a component boundary, without file system
 * access.
 */
#include "core/path_inside.h"

namespace vm {

bool path_inside(std::string_view root, std::string_view target) {
  if (!target.starts_with(root)) return false;
  if (target.size() == root.size()) return true;
  return root.ends_with('/') || target[root.size()] == '/';
}

}  // namespace vm
