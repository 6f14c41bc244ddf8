// Start at login: the autostart entry, how a desktop reads it, and the one switch for the
// shell and the desktop commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vm::shell {

Result<std::string> autostart_entry(std::string_view app_name, std::string_view exe,
                                    const std::vector<std::string>& args);

// Whether an autostart entry's text enables it (absent Hidden=true and X-GNOME-Autostart-enabled=false).
bool autostart_entry_enabled(std::string_view text);
// The program an entry's Exec names: its first argument as a desktop reads it (the
// string value's escapes, then the quoting). None without an Exec line.
std::optional<std::string> autostart_entry_program(std::string_view text);
// Whether a login would start something from this entry: enabled by its text, and its
// program, when named by an absolute path, an executable file that exists.
bool autostart_entry_starts(std::string_view text);

// Enabled when the entry at autostart_path(app_name) exists and would start something;
// fails only when an existing entry cannot be read.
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

// "$XDG_CONFIG_HOME/autostart/{name}.desktop" (XDG default under HOME).
std::string autostart_path(std::string_view app_name);

}  // namespace vm::shell
