// Our window shell over GTK 3 and WebKitGTK 4.1: the main loop, windows by label with the
// page and asset schemes, the page bridge, events to pages and in-process listeners,
// message dialogs, the opener, and the plugins the program registers. Every GTK call runs
// on the main thread; the window, event and exit requests may be made from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/context.h"
#include "shell/message_dialog.h"

namespace vm::shell {

class Shell;

// The seam to the desktop command dispatcher: every page command whose name does not
// begin with "plugin:". `reply` may be called once, from any thread; `ok` false rejects
// the page's promise with `json` as the value.
struct CommandSink {
  using Reply = std::function<void(bool ok, std::string json)>;
  virtual ~CommandSink() = default;
  virtual void invoke(std::string name, std::string json_args, Reply reply) = 0;
};

struct RunEvent {
  enum class Kind { Ready, CloseRequested, WindowDestroyed, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  std::string window;           // CloseRequested, WindowDestroyed
  std::optional<int> exit_code; // ExitRequested (nothing for a loop that ran out), Exit
  bool prevented = false;       // set by the callback to keep the window or the process
};
using RunCallback = std::function<void(Shell&, RunEvent&)>;
using SetupHook = std::function<Status(Shell&)>;
using SecondInstanceCallback =
    std::function<void(Shell&, std::vector<std::string> args, std::string cwd)>;

struct Plugin {
  std::string name;
  std::function<Status(Shell&)> init;  // runs while the application is built
};

namespace plugins {
// Owns a session-bus name derived from the identifier; a second start hands its argument
// list and working directory to the owner and exits with status 0 during build().
Plugin single_instance(SecondInstanceCallback callback);
Plugin deep_link();
Plugin autostart(std::vector<std::string> extra_args = {}, std::optional<std::string> app_name = {});
Plugin dialog();
Plugin opener();
Plugin updater();
}  // namespace plugins

// The main window: the one window whose local pages hold the page capability
// (build_authority), and the parent of message dialogs.
inline constexpr const char* kMainWindowLabel = "Main";

struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // path on the page scheme
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  // The colour the window and its view show until the page paints ("#rrggbb"; empty: the
  // toolkit's, which is white).
  std::string background;
};

struct FolderPick {
  std::string title;
  bool directory = true;
  bool multiple = false;
  std::string default_path;
};

class Builder {
 public:
  Builder& plugin(Plugin p);
  Builder& invoke_handler(std::shared_ptr<CommandSink> sink);
  Builder& setup(SetupHook hook);
  // Initializes the plugins in registration order (a second start ends here), then GTK.
  // `args` are the program's arguments, the program path first.
  Result<std::unique_ptr<Shell>> build(Context context, std::vector<std::string> args);

 private:
  std::vector<Plugin> plugins_;
  std::shared_ptr<CommandSink> sink_;
  SetupHook setup_;
};

class Shell {
 public:
  struct Impl;
  explicit Shell(std::unique_ptr<Impl> impl);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const Context& context() const;
  // The user's data directory joined with the identifier.
  std::string app_data_dir() const;

  // Runs the loop: the setup hook once (an error ends the process with "Failed to setup
  // app: error encountered during setup hook: {outer}"), then Ready, then every event;
  // ends the process with the requested exit code after the Exit event.
  [[noreturn]] void run(RunCallback callback);
  // The part of run() before the loop, for callers that drive the loop themselves.
  Status start(RunCallback callback);

  // Windows, from any thread (carried out on the main thread).
  Status create_window(const WindowOptions& options);
  bool has_window(const std::string& label);
  Status show_window(const std::string& label);
  Status unminimize_window(const std::string& label);
  Status focus_window(const std::string& label);
  Status hide_window(const std::string& label);
  // The URI the window's page shows now.
  Result<std::string> window_uri(const std::string& label);
  // Runs `script` as the body of an async function in the window's main frame; `done`
  // gets the JSON of the awaited result ("null" for undefined) or the exception's text.
  void evaluate_script(const std::string& label, std::string script,
                       std::function<void(bool ok, std::string json)> done);

  // Events: to every page that listens and to every in-process listener; listeners run
  // on the emitting thread after the pages have been sent the event.
  void emit(const std::string& event, const std::string& payload_json);
  Status emit_to(const std::string& window, const std::string& event, const std::string& payload_json);
  uint64_t listen(const std::string& event, std::function<void(const std::string& payload_json)> fn);
  void unlisten(uint64_t id);

  // Ends the loop with `code` (ExitRequested first; the callback may prevent it).
  void request_exit(int code);

  // Message dialogs, modal for the main window while it is visible: `done` runs on the
  // main thread with true for Yes/Ok.
  void show_message(const MessageDialog& dialog, std::function<void(bool)> done);
  // Waits for the user's answer; only off the main thread. False when the loop is gone.
  bool ask_blocking(const MessageDialog& dialog);
  // The folder picker; `done` gets null, a path, or (multiple) an array of paths as JSON.
  void pick_folder(const std::string& parent_window, const FolderPick& pick, std::function<void(std::string)> done);

  // Opens a web link in the system's browser (http, https and mailto only).
  Status open_url(const std::string& url);
  // Replaces how links are opened (tests record them instead).
  void set_url_opener(std::function<Status(const std::string&)> opener);

  // Start at login: the XDG autostart entry of this program.
  Result<bool> autostart_enabled();
  Status set_autostart(bool enabled);
  // The entry's name: the autostart plugin's, else the product name.
  std::string autostart_name() const;

  // Registers each scheme of the deep-link settings with the desktop (a desktop entry and
  // the user's mimeapps list); spawns nothing.
  Status register_deep_link_schemes();
  // Links of the deep-link schemes among the start arguments, and those seen since.
  std::vector<std::string> current_deep_links();

  bool on_main_thread() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vm::shell
