// XDG desktop files written by the shell: the autostart entry (start at login), the
// scheme-handler entry for deep links and the user's mimeapps list. Writing spawns
// nothing: no desktop database tool runs.
#pragma once

#include <optional>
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
// The program an entry's Exec names: its first argument as a desktop reads it (the
// string value's escapes, then the quoting). None without an Exec line.
std::optional<std::string> autostart_entry_program(std::string_view text);
// Whether a login would start something from this entry: enabled by its text, and its
// program, when named by an absolute path, an executable file that exists.
bool autostart_entry_starts(std::string_view text);

// Start at login, the one facility for the shell and the desktop commands. Enabled when
// the entry at autostart_path(app_name) exists and would start something; fails only
// when an existing entry cannot be read.
Result<bool> autostart_enabled(std::string_view app_name);
// Writes the entry launching `exe` with `args` (atomically), or removes it (no entry is
// no error). Fails with a text naming the entry, also when `exe` is no executable file.
Status set_autostart(std::string_view app_name, bool enabled, std::string_view exe,
                     const std::vector<std::string>& args = {});
// True when the entry is switched on by its text but names a program that is gone (the
// program file was replaced, or the entry names a path that no longer exists): writing
// it again for launch_program() makes the next login start this program.
bool autostart_needs_rewrite(std::string_view app_name);
// The program a login starts, by a path that survives an upgrade of the program file:
// the running AppImage's own file (running_appimage()); else the running executable,
// without the " (deleted)" the kernel adds once that file has been replaced.
std::string launch_program();

// "$XDG_CONFIG_HOME/autostart/{name}.desktop" and friends (XDG defaults under HOME).
std::string autostart_path(std::string_view app_name);
std::string scheme_handler_desktop_id(std::string_view identifier);
std::string applications_dir();
std::string mimeapps_path();

// Writes through a temporary file and a rename (parents created, 0755 for directories).
// A symbolic link at `path` (a dotfile manager's) stays: its final target is written.
Status write_file_atomic(const std::string& path, std::string_view content);

}  // namespace vm::shell
