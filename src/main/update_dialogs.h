// The updater as the running application builds it: the shell's updater settings, the
// package version and kind, and update dialogs on the GTK main loop.
#pragma once

#include <memory>

#include "features/updater/updater.h"
#include "shell/shell.h"

namespace vm {

// Native information dialogs of their own (attached to no window, so they also appear
// while the main window is hidden). show() posts to the main loop and returns at once;
// the answer arrives through the callback on the main thread.
class ShellDialogPort : public updater::DialogPort {
 public:
  void show(updater::DialogMessage message, std::function<void(bool yes)> answered) override;
};

// The updater from the compiled-in settings ("endpoints", "pubkey"), the package
// version, the package-type marker and, for an AppImage, its own file (running_appimage()).
std::shared_ptr<const updater::Updater> make_updater(shell::Shell& app);

}  // namespace vm
