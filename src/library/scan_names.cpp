/*
 * Name and path tests for the library scan: whether a file's extension is wanted, whether a file
 * counts as an episode of its folder, and whether a path lies in one of several folders.
 */
#include "core/file_name.h"
#include "core/path_inside.h"
#include "core/text.h"
#include "library/scan_internal.h"
#include "library/unicode_name.h"

namespace vm::scan_detail {

bool extension_matches(const std::vector<std::string>& extensions, std::string_view name) {
  auto ext = file_extension(name);
  std::string lower;
  // Only the name's side is lowered, so the list must hold lower-case entries.
  if (ext && is_valid_utf8(*ext)) lower = unicode_lower(*ext);
  for (const auto& e : extensions)
    if (e == lower) return true;
  return false;
}

bool episode_rule(std::string_view stem, std::string_view folder_lower) {
  const std::string_view s = strip_trailing_numeric(stem);
  // No letter or digit is left: an episode whatever the folder is called.
  if (!has_alphanumeric(s)) return true;
  const std::string ls = unicode_lower(s);
  return ls != folder_lower && starts_with(ls, folder_lower);
}

bool under_any(std::string_view rel, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs)
    if (path_inside(d, rel)) return true;
  return false;
}

// An entry's own path does not count, only what lies below it.
bool strictly_under_any(std::string_view rel, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs)
    if (rel.size() > d.size() && path_inside(d, rel)) return true;
  return false;
}

}  // namespace vm::scan_detail

namespace vm {

bool is_episode_of_folder(std::string_view stem, std::string_view folder) {
  return scan_detail::episode_rule(stem, unicode_lower(folder));
}

}  // namespace vm
