/*
 * Adapters that let the commands and the library reach the window shell through their own
 * interfaces, plus the sink that passes page commands to the dispatcher. The adapters hold a
 * reference to the shell, which must outlive them. Commands may arrive before attach(), so the
 * sink guards its dispatcher pointer with a mutex.
 */
#include "main/wiring.h"

#include <thread>

#include "core/json_writer.h"

namespace vm {

ShellDesktop::ShellDesktop(shell::Shell& app) : app_(app) {}

std::string ShellDesktop::version() const { return app_.context().package.version.text(); }

void ShellDesktop::request_exit(int code) {
  // request_exit waits for the main loop; the command path must answer at once.
  shell::Shell* app = &app_;
  // The thread captures the shell and not this object, so the adapter may be gone when it runs.
  std::thread([app, code] { app->request_exit(code); }).detach();
}

Status ShellDesktop::open_url(const std::string& url) { return app_.open_url(url); }

// The shell's start at login, so that the page's switch and the shell agree on the entry.
bool ShellDesktop::auto_launch_enabled() { return app_.autostart_enabled().value_or(false); }
Status ShellDesktop::enable_auto_launch() { return app_.set_autostart(true); }
Status ShellDesktop::disable_auto_launch() { return app_.set_autostart(false); }

ShellAppHandle::ShellAppHandle(shell::Shell& app, DbHandle db, SseBus bus)
    : app_(app), db_(std::move(db)), bus_(std::move(bus)) {}

Status ShellAppHandle::emit(std::string_view event, std::string_view json_payload) {
  app_.emit(std::string(event), std::string(json_payload));
  return {};
}

Result<std::filesystem::path> ShellAppHandle::app_data_dir() {
  std::string dir = app_.app_data_dir();
  if (dir.empty()) return fail("no data directory for this user");
  return std::filesystem::path(dir);
}

void DispatcherSink::attach(std::shared_ptr<commands::Dispatcher> dispatcher) {
  std::lock_guard lock(mu_);
  dispatcher_ = std::move(dispatcher);
}

void DispatcherSink::invoke(std::string name, std::string json_args, Reply reply) {
  std::shared_ptr<commands::Dispatcher> d;
  {
    // The pointer is copied under the lock and called outside it: a long command does not hold up
    // attach(), and the copy keeps the dispatcher alive meanwhile.
    std::lock_guard lock(mu_);
    d = dispatcher_;
  }
  if (!d) {
    reply(false, json::quote(commands::not_found_text(name)));
    return;
  }
  // The page bridge knows success or failure only, so any kind but Resolved becomes false.
  commands::Reply r([reply = std::move(reply)](commands::Answer a) {
    reply(a.kind == commands::Answer::Kind::Resolved, std::move(a.json));
  });
  d->invoke(commands::Call{std::move(name), commands::Payload(std::move(json_args)), std::move(r)});
}

}  // namespace vm
