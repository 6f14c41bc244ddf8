// The window shell as the commands and the library see it, and the seam from the
// shell's page bridge to the desktop command dispatcher.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "commands/context.h"
#include "commands/invoke.h"
#include "global_state/app_state.h"
#include "library/app_handle.h"
#include "shell/shell.h"

namespace vm {

class ShellDesktop : public commands::DesktopShell {
 public:
  explicit ShellDesktop(shell::Shell& app);
  std::string version() const override;
  void request_exit(int code) override;
  Status open_url(const std::string& url) override;
  bool auto_launch_enabled() override;
  Status enable_auto_launch() override;
  Status disable_auto_launch() override;

 private:
  shell::Shell& app_;
};

class ShellAppHandle : public AppHandle {
 public:
  ShellAppHandle(shell::Shell& app, DbHandle db, SseBus bus);
  // To every page and every in-process listener.
  Status emit(std::string_view event, std::string_view json_payload) override;
  Result<std::filesystem::path> app_data_dir() override;
  DbHandle db() const override { return db_; }
  SseBus bus() const override { return bus_; }

 private:
  shell::Shell& app_;
  DbHandle db_;
  SseBus bus_;
};

// Hands page commands to the dispatcher once the setup hook has made it; before that
// every name is unknown.
class DispatcherSink : public shell::CommandSink {
 public:
  void invoke(std::string name, std::string json_args, Reply reply) override;
  void attach(std::shared_ptr<commands::Dispatcher> dispatcher);

 private:
  std::mutex mu_;
  std::shared_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace vm
