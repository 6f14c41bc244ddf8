// Whether one path lies under another, as text: for paths already canonical (links and
// ".." resolved), which is where a confinement check can trust them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vm {

// Whether `target` is `root` or lies under it, component by component (so "/a/films2"
// is not under "/a/films"; everything absolute is under "/"). Relative paths compare the
// same way ("Shows/x" is under "Shows").
bool path_inside(std::string_view root, std::string_view target);
inline bool path_inside(const std::string& root, const std::string& target) {
  return path_inside(std::string_view(root), std::string_view(target));
}
inline bool path_inside(const std::filesystem::path& root, const std::filesystem::path& target) {
  return path_inside(std::string_view(root.native()), std::string_view(target.native()));
}

}  // namespace vm
