// Private state of the shell, shared by its source files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_read.h"
#include "shell/shell.h"

namespace vm::shell {

struct WindowRec {
  Shell::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string token;
  std::map<uint64_t, std::string> page_listeners;  // page handler id -> event
  GtkCssProvider* background_css = nullptr;          // the window's colour before the page paints
#ifdef VELMARIN_STARTUP_TRACE
  bool load_finished = false;
#endif
  ~WindowRec() {
    if (background_css) g_object_unref(background_css);
  }
};

using PluginReply = std::function<void(bool ok, std::string json)>;

// "#rrggbb", the one form a window background takes.
bool is_hex_colour(std::string_view colour);
// The event a page emits when it applies a colour theme: the window then keeps the page's
// background for its next start.
inline constexpr std::string_view kPageThemeEvent = "window:theme";
// Reads the page's background and keeps it as the window's colour (windows that start on
// a colour only); the answer comes later, on the main loop.
void keep_page_colour(WindowRec& w);
// Shows `colour` in the window and its view wherever the page has not painted.
void set_window_background(WindowRec& w, const std::string& colour);
// The colour the page of the window `label` last asked for, kept for the next start.
std::optional<std::string> remembered_background(const std::string& app_data_dir, const std::string& label);
Status remember_background(const std::string& app_data_dir, const std::string& label, const std::string& colour);

struct Shell::Impl {
  Shell* self = nullptr;
  Context ctx;
  std::vector<std::string> args;
  std::shared_ptr<CommandSink> sink;
  SetupHook setup;
  RunCallback run_callback;
  std::thread::id main_thread;

  // Main thread only.
  std::map<std::string, std::unique_ptr<WindowRec>> windows;
  std::atomic<bool> loop_alive{true};
  int exit_code = 0;
  bool started = false;

  std::mutex listeners_mu;
  std::map<uint64_t, std::pair<std::string, std::function<void(const std::string&)>>> listeners;
  uint64_t next_listener = 1;

  std::mutex opener_mu;
  std::function<Status(const std::string&)> url_opener;

  // Plugins.
  std::vector<std::string> plugin_names;
  std::vector<std::string> deep_link_schemes;
  std::mutex deep_links_mu;
  std::vector<std::string> deep_links;
  std::vector<std::string> autostart_args;
  std::string autostart_name;
  SecondInstanceCallback second_instance;
  GDBusConnection* instance_bus = nullptr;  // while this process owns the single-instance name
  std::string instance_name;

  bool has_plugin(std::string_view name) const;
  bool on_main_thread() const { return main_thread == std::this_thread::get_id(); }
  WindowRec* find_window(const std::string& label);
  // Runs `f` on the main thread and waits for it; fails when the loop is gone.
  Status on_main(std::function<Status()> f);
  void deliver_to_pages(const std::string& event, const std::string& payload, const std::string* only_window);
  void dispatch_run_event(RunEvent& e);
  void handle_message(WindowRec& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void plugin_command(WindowRec& w, const std::string& key, const json::Value& args, PluginReply reply);
};

// Answers a scheme request with `body`, never cached; `csp` is the page's policy header.
void finish_scheme_request(WebKitURISchemeRequest* req, int status, std::string_view mime, std::string body,
                           const std::string* csp);

// Registers the page scheme and the asset scheme with the default web context.
void register_page_schemes(Shell::Impl& impl);

// A content manager with the page bridge's script and message handler for `w`'s page.
WebKitUserContentManager* bridge_content_manager(WindowRec& w);

// Hands each drag-and-drop step over `w`'s view to its page as an event.
void connect_drag_and_drop(WindowRec& w);

// Starts the single-instance service; a second start exits with status 0 here.
Status start_single_instance(Shell::Impl& impl);
// Releases the single-instance name and closes the bus connection (at exit).
void stop_single_instance(Shell::Impl& impl);

// The JSON text of a plugin error (a JSON string).
std::string error_json(std::string_view message);

}  // namespace vm::shell
