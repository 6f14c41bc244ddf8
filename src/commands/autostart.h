// Start at login as an XDG autostart entry: "$XDG_CONFIG_HOME/autostart/{name}.desktop"
// (XDG_CONFIG_HOME defaults to ~/.config), launching the executable without extra
// arguments. Enabled means the entry file exists.
#pragma once

#include <string>

#include "core/result.h"

namespace vm::commands {

class XdgAutostart {
 public:
  // `executable` empty: the running executable (/proc/self/exe).
  XdgAutostart(std::string app_name, std::string executable = {}, std::string comment = {});

  // Looked up at each call, so a changed XDG_CONFIG_HOME is honoured.
  std::string entry_path() const;
  bool is_enabled() const;
  // Writes the entry (replacing an earlier one) through a temporary file and a rename.
  Status enable() const;
  // Removes the entry; nothing to do when there is none.
  Status disable() const;

 private:
  std::string app_name_;
  std::string executable_;
  std::string comment_;
};

// The Exec value for one program path: double-quoted with the desktop-entry escapes
// ("$`\ inside the quotes, % doubled, then the string-level backslash escape). Fails for
// a path that an entry cannot carry (newline, control characters, not absolute).
Result<std::string> desktop_exec_value(const std::string& program);
// The whole entry text.
Result<std::string> autostart_entry_text(const std::string& app_name, const std::string& program,
                                         const std::string& comment);

}  // namespace vm::commands
