// The program's start-up: the compiled-in context built on its own 8 MiB-stack thread,
// the six shell plugins in order, the command dispatcher, the setup hook and the
// run-event callback, then the shell's loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "shell/shell.h"

namespace vm {

// The dispatcher seam until the desktop commands land: every command rejects with
// "Command {name} not found".
class UnknownCommandSink : public shell::CommandSink {
 public:
  void invoke(std::string name, std::string json_args, Reply reply) override;
};

// The setup hook: link scheme, deep-link listener, the private data directory and the
// main window. The catalog, shared records, LAN server, poller, tray and update check
// join it here, in the order of the setup steps.
Status setup_app(shell::Shell& app);

// Called for every loop event; the window-close and exit handling joins it here.
void on_run_event(shell::Shell& app, shell::RunEvent& event);

// The shell's copy of the front-end for the page scheme.
shell::PageAssets shell_page_assets();

// The whole start-up; does not return while the application runs.
[[noreturn]] void app_main(std::vector<std::string> args);

}  // namespace vm
