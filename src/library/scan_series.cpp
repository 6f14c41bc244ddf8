/*
 * Turns a walked tree into rows: merge_found makes a row for each file that is no episode and one
 * for a folder with episodes, which become its children, and children_json writes such a list as a
 * JSON array.
 */
#include <algorithm>

#include "core/json_writer.h"
#include "library/scan_internal.h"

namespace vm::scan_detail {

void merge_found(DirNode& node, const std::vector<std::string>& unwalked, FoundRows& out) {
  if (node.skipped) return;
  auto add = [&](std::string key, std::string title, bool series) -> FoundRows::Row* {
    if (!unwalked.empty() && under_any(key, unwalked)) return nullptr;
    auto [it, fresh] = out.index.try_emplace(std::move(key), static_cast<uint32_t>(out.rows.size()));
    if (!fresh) return &out.rows[it->second];
    FoundRows::Row& row = out.rows.emplace_back();
    // Points at the index's own key, so the index must outlive the rows.
    row.relative_path = &it->first;
    row.title = std::move(title);
    if (series) row.children.emplace();
    return &row;
  };
  FoundRows::Row* series = nullptr;
  // Kept apart from series, which stays null when the folder's key is under unwalked.
  bool series_looked_up = false;
  size_t sub = 0;
  // Runs one step past the last file to reach subfolders listed after it; a subfolder stored with
  // 2 is merged after files 0 and 1.
  for (size_t i = 0;; ++i) {
    while (sub < node.subdirs.size() && node.subdirs[sub].first <= i) merge_found(*node.subdirs[sub++].second, unwalked, out);
    if (i == node.files.size()) break;
    FoundFile& f = node.files[i];
    if (!f.episode) {
      add(std::move(f.text), std::move(f.title), false);
      continue;
    }
    if (!series_looked_up) {
      series = add(node.series_key, *node.folder, true);
      series_looked_up = true;
    }
    if (series && series->children) series->children->push_back(std::move(f.text));
  }
  node.files.clear();
}

std::string children_json(std::vector<std::string> children) {
  std::sort(children.begin(), children.end());  // byte order: /E10.mkv before /E2.mkv
  json::Writer w(children.size() * 24 + 2);
  w.begin_array();
  for (const auto& c : children) w.value(c);
  w.end_array();
  return w.take();
}

}  // namespace vm::scan_detail
