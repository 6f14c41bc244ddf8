#include "library/listed_files.h"

#include <string>
#include <vector>

#include "core/json_read.h"
#include "library/catalog.h"

namespace vm {

namespace {

bool has_dot_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// Whether `rest` (the path after the series folder and its "/") is one of the entries.
bool lists_episode(std::string_view children_json, std::string_view rest) {
  auto parsed = json::parse(children_json);
  if (!parsed || !parsed->is_array()) return false;
  for (const auto& e : *parsed)
    if (!e.is_string()) return false;  // as episode_file: such a list plays nothing
  for (const auto& e : *parsed) {
    std::string_view entry = e.get_ref<const std::string&>();
    while (!entry.empty() && (entry.front() == '/' || entry.front() == '\\')) entry.remove_prefix(1);
    if (!entry.empty() && entry == rest) return true;
  }
  return false;
}

}  // namespace

Result<bool> is_listed_file(db::Connection& c, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || has_dot_component(path)) return false;
  VM_TRY(auto places, list_place_roots(c));
  VM_TRY(auto row, c.prepare("SELECT children_json FROM movie WHERE place_id = ?1 AND relative_path = ?2"));
  for (const auto& place : places) {
    if (place.path.empty() || !path.starts_with(place.path)) continue;
    const std::string_view rest = path.substr(place.path.size());
    if (rest.empty()) continue;
    // The row of the file itself, then a series folder ending at each "/" of the rest
    // (its relative path with or without that "/"), the nearest first.
    std::vector<size_t> cuts{rest.size()};
    for (size_t i = rest.size(); i-- > 0;)
      if (rest[i] == '/') cuts.push_back(i);
    for (size_t cut : cuts) {
      for (size_t len : {cut, cut + 1}) {
        if (len == 0 || len > rest.size() || (cut == rest.size() && len != cut)) continue;
        VM_CHECK(row.reset());
        row.bind(1, place.id).bind(2, rest.substr(0, len));
        VM_TRY(bool found, row.step());
        if (!found) continue;
        VM_TRY(auto children, row.get_opt_text(0));
        if (cut == rest.size()) {
          if (!children) return true;
          continue;  // a series folder is not a file
        }
        if (children && lists_episode(*children, rest.substr(cut + 1))) return true;
      }
    }
  }
  return false;
}

}  // namespace vm
