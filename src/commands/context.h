// What the command handlers receive from the application: the shared records, the
// shell-side facilities and the two executors. Built once by the setup code; a record
// left empty makes the commands that need it reject with the lookup text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/result.h"
#include "global_state/app_state.h"
#include "library/app_handle.h"

namespace vm::updater {
struct Updater;
}

namespace vm::commands {

// The window shell's facilities that only the desktop commands use. Implemented by the
// shell for the running application and by recording fakes in tests.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // The package version in its dotted form.
  virtual std::string version() const = 0;
  // Asks the event loop to end the application with `code`; returns at once.
  virtual void request_exit(int code) = 0;
  // Opens an absolute http(s) link with the desktop's default handler; the text is
  // handed on as one argument. Fails with the opener's text.
  virtual Status open_url(const std::string& url) = 0;
  // Start at login: the query never fails; enable and disable fail with the facility's text.
  virtual bool auto_launch_enabled() = 0;
  virtual Status enable_auto_launch() = 0;
  virtual Status disable_auto_launch() = 0;
};

struct CommandContext {
  std::shared_ptr<DesktopShell> shell;
  // The handle the library uses for window events and the data directory.
  AppHandlePtr app;
  DbHandle db;
  std::optional<SseBus> bus;
  ServerControlHandle control;
  CastHubHandle hub;
  // The update check with its dialogs (`check_update`).
  std::shared_ptr<const updater::Updater> updater;
  // Task commands run on `runtime`; blocking work (the scan) goes to `blocking`.
  boost::asio::any_io_executor runtime;
  boost::asio::any_io_executor blocking;
  // Wakes the cover worker with the handle; false when it cannot be reached. Empty: the
  // process's cover scheduler, started on first use.
  std::function<bool(const AppHandlePtr&)> wake_cover_worker;
};

}  // namespace vm::commands
