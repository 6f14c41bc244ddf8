/*
 * Rewrites a mimeapps list in one pass, copying lines to `out` and replacing those for the given
 * type in two sections. The `done` flags say an entry is written, the `seen` flags that a
 * section's header was met. A section without the entry gets it at its end, and a missing section
 * is appended last.
 */
#include "shell/mimeapps.h"

#include <vector>

#include "core/text.h"
#include "shell/desktop_entry_text.h"

namespace vm::shell {

std::string update_mimeapps(std::string_view text, std::string_view mime, std::string_view desktop_id) {
  std::vector<std::string> out;
  std::string section;
  bool default_done = false, added_done = false;
  bool seen_default = false, seen_added = false;
  std::string mime_key(mime);
  std::string id(desktop_id);
  // Runs at each header, before `section` changes, and once after the loop. The entry thus lands
  // behind the last line of the section being left.
  auto close_section = [&] {
    if (section == "[Default Applications]" && !default_done) {
      out.push_back(mime_key + "=" + id);
      default_done = true;
    }
    if (section == "[Added Associations]" && !added_done) {
      out.push_back(mime_key + "=" + id + ";");
      added_done = true;
    }
  };
  for (std::string_view raw : entry_lines(text)) {
    std::string_view line = trim_space(raw);
    if (!line.empty() && line.front() == '[') {
      close_section();
      section = std::string(line);
      if (section == "[Default Applications]") seen_default = true;
      if (section == "[Added Associations]") seen_added = true;
      out.emplace_back(raw);
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && trim_space(line.substr(0, eq)) == mime) {
      if (section == "[Default Applications]") {
        // The first match is replaced where it stands, and later ones for the same type are
        // dropped.
        if (!default_done) out.push_back(mime_key + "=" + id);
        default_done = true;
        continue;
      }
      if (section == "[Added Associations]") {
        if (!added_done) {
          // The id goes first and its old place is skipped, so no duplicate arises. With id
          // b.desktop, "a.desktop;b.desktop;" becomes "b.desktop;a.desktop;".
          std::string list = id + ";";
          std::string_view rest = trim_space(line.substr(eq + 1));
          size_t start = 0;
          while (start < rest.size()) {
            size_t end = rest.find(';', start);
            if (end == std::string_view::npos) end = rest.size();
            std::string_view item = trim_space(rest.substr(start, end - start));
            if (!item.empty() && item != desktop_id) list += std::string(item) + ";";
            start = end + 1;
          }
          out.push_back(mime_key + "=" + list);
        }
        added_done = true;
        continue;
      }
    }
    out.emplace_back(raw);
  }
  // The last section has no header after it to close it.
  close_section();
  // Drop blank trailing lines before appending new sections.
  while (!out.empty() && trim_space(out.back()).empty()) out.pop_back();
  // An empty text ends up here with both sections missing, and gets them with one blank line
  // between.
  if (!seen_default) {
    if (!out.empty()) out.push_back("");
    out.push_back("[Default Applications]");
    out.push_back(mime_key + "=" + id);
  }
  if (!seen_added) {
    if (!out.empty()) out.push_back("");
    out.push_back("[Added Associations]");
    out.push_back(mime_key + "=" + id + ";");
  }
  std::string result;
  for (const std::string& l : out) result += l + "\n";
  return result;
}

std::string mimeapps_path() { return xdg_dir("XDG_CONFIG_HOME", ".config") + "/mimeapps.list"; }

}  // namespace vm::shell
