// The program's start-up: the compiled-in context built on its own 8 MiB-stack thread,
// the six shell plugins in order, the command dispatcher, the setup hook and the
// run-event callback, then the shell's loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "global_state/app_state.h"
#include "main/lan_watch.h"
#include "main/runtime.h"
#include "main/wiring.h"
#include "shell/shell.h"

namespace vm {

// What the setup hook makes and the run events use; one per process, never destroyed.
struct AppServices {
  AppRuntime runtime;
  std::shared_ptr<DispatcherSink> sink = std::make_shared<DispatcherSink>();
  std::optional<AppState> state;  // set by the setup hook
  bool tray_shown = false;        // set by the setup hook once the tray icon is up
  std::unique_ptr<LanAddressWatch> lan_watch;  // set by the setup hook; null without one
};
AppServices& app_services();

// The setup hook, in order: link scheme, deep-link listener, data directory, catalog,
// shared records, stale HLS root, LAN server, position poller, tray, update check, main
// window; then the LAN address watch and the cover pass a quit left unfinished.
Status setup_app(shell::Shell& app);

// Binds the first free port of 6600–6609 and spawns the LAN server on the runtime;
// without a port it prints "LAN server not started: {}" and succeeds. Fails only for
// the data or cover directory and the capabilities.
Status start_lan_server(shell::Shell& app, AppServices& services);

// Spawns the start-up update check on the runtime; its outcome never reaches the caller.
void spawn_update_check(shell::Shell& app, AppServices& services);

// Closing `Main` hides it while the tray icon can bring it back, and ends the
// application when there is no tray icon; the exit event stops every HLS session, removes the HLS
// root, fires the LAN server's stop, clears the control record, then closes every LAN
// socket and the catalog (each wait bounded).
void on_run_event(shell::Shell& app, shell::RunEvent& event);

// The shell's copy of the front-end for the page scheme.
shell::PageAssets shell_page_assets();

// The whole start-up; does not return while the application runs.
[[noreturn]] void app_main(std::vector<std::string> args);

}  // namespace vm
