// XDG desktop files written by the shell: the autostart entry (start at login), the
// scheme-handler entry for deep links and the user's mimeapps list. Writing spawns
// nothing: no desktop database tool runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vm::shell {

// One Exec argument: quoted, with `"`, `` ` ``, `$` and `\` escaped, `%` doubled, and the
// backslashes escaped again for the entry's string value. Fails on a line break.
Result<std::string> exec_argument(std::string_view arg);

Result<std::string> autostart_entry(std::string_view app_name, std::string_view exe,
                                    const std::vector<std::string>& args);
Result<std::string> scheme_handler_entry(std::string_view app_name, std::string_view exe,
                                         const std::vector<std::string>& schemes);

// `text` (a mimeapps list, possibly empty) with `mime`'s default set to `desktop_id` in
// [Default Applications] and `desktop_id` first in [Added Associations]; other lines kept.
std::string update_mimeapps(std::string_view text, std::string_view mime, std::string_view desktop_id);

// Whether an autostart entry's text enables it (absent Hidden=true and X-GNOME-Autostart-enabled=false).
bool autostart_entry_enabled(std::string_view text);

// "$XDG_CONFIG_HOME/autostart/{name}.desktop" and friends (XDG defaults under HOME).
std::string autostart_path(std::string_view app_name);
std::string scheme_handler_desktop_id(std::string_view identifier);
std::string applications_dir();
std::string mimeapps_path();

// Writes through a temporary file and a rename (parents created, 0755 for directories).
Status write_file_atomic(const std::string& path, std::string_view content);

}  // namespace vm::shell
