/*
 * Builds the text of the desktop entry that ties link schemes to this program, and names its file
 * and folder. Nothing is written here: Shell::register_deep_link_schemes combines the three
 * results and does the writing.
 */
#include "shell/scheme_handler.h"

#include "shell/desktop_entry_text.h"

namespace vm::shell {

Result<std::string> scheme_handler_entry(std::string_view app_name, std::string_view exe,
                                         const std::vector<std::string>& schemes) {
  VM_TRY(std::string name, entry_value(app_name));
  VM_TRY(std::string exec, exec_line(exe, {}, "%u"));
  std::string mimes;
  // Each scheme ends with a semicolon, so "a" and "b" give
  // "x-scheme-handler/a;x-scheme-handler/b;". One that entry_value rejects fails the whole entry.
  for (const std::string& s : schemes) {
    VM_TRY(std::string v, entry_value(s));
    mimes += "x-scheme-handler/" + v + ";";
  }
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nExec=" + exec +
         "\nTerminal=false\nNoDisplay=true\nMimeType=" + mimes + "\n";
}

std::string scheme_handler_desktop_id(std::string_view identifier) {
  return std::string(identifier) + ".handler.desktop";
}
std::string applications_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share") + "/applications"; }

}  // namespace vm::shell
