// The tray icon: a StatusNotifier item through libayatana-appindicator3 (or the older
// libappindicator3), loaded at run time so that the program starts on desktops without
// it, with a GTK menu of plain entries. Built and driven on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "shell/context.h"

namespace vm::shell {

class Shell;

struct TrayEntry {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;  // a separator line; id and text unused
};

struct TrayOptions {
  std::string id;      // the item's id; also names its D-Bus object path
  WindowIcon icon;     // RGBA pixels
  std::string tooltip;
  std::vector<TrayEntry> entries;
  // Runs on the main thread with the chosen entry's id.
  std::function<void(const std::string& id)> on_menu;
  // The entry a middle click on the icon activates (the one click the indicator reports);
  // empty: none.
  std::string click_entry;
};

// Why no indicator library can be loaded, or empty when one can.
std::string tray_library_unavailable();

// Builds the menu and the icon and keeps them until the process ends. Fails with
// "error when loading default tray icon" for an empty icon, or the loader's text.
Status build_tray_icon(Shell& app, TrayOptions options);

// Removes the icon file handed to the desktop (at exit).
void remove_tray_files();

// The private directory of the icon file: "velmarin-tray-XXXXXX" in TMPDIR (else /tmp),
// mode 0700, with a lock file held until the process ends or remove_tray_files().
Result<std::string> make_tray_dir();
// Removes this user's tray directories in TMPDIR that no running process holds (left by
// runs ended by a signal). Links, other users' directories and those in use stay.
void remove_stale_tray_dirs();

}  // namespace vm::shell
