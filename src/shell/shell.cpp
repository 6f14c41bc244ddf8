// The application's life: building it with its plugins, the setup hook and the main
// loop with its run events.
#include "shell/shell.h"

#include <cstdio>
#include <cstdlib>

#include "core/json_writer.h"
#include "shell/shell_impl.h"

namespace vm::shell {

std::string error_json(std::string_view message) { return json::quote(message); }

bool Shell::Impl::has_plugin(std::string_view name) const {
  for (const std::string& p : plugin_names)
    if (p == name) return true;
  return false;
}

// The pointer is borrowed: the map owns the record, and it dangles once the window's record is
// dropped.
WindowRec* Shell::Impl::find_window(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

// The event is passed by reference so that the callback can set `prevented` for the caller to
// read. Without a callback it stays as it was, so nothing is prevented.
void Shell::Impl::dispatch_run_event(RunEvent& e) {
  if (run_callback) run_callback(*self, e);
}

// Builder ------------------------------------------------------------------------------

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::invoke_handler(std::shared_ptr<CommandSink> sink) {
  sink_ = std::move(sink);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<std::unique_ptr<Shell>> Builder::build(Context context, std::vector<std::string> args) {
  auto impl = std::make_unique<Shell::Impl>();
  impl->ctx = std::move(context);
  impl->args = std::move(args);
  // The sink and hook are moved out of the builder, so it serves for one build.
  impl->sink = std::move(sink_);
  impl->setup = std::move(setup_);
  impl->main_thread = std::this_thread::get_id();
  // `impl` is given away on the next line; this pointer keeps the state reachable. `self` has to
  // be set before the plugins start, as they and the commands reach the shell through it.
  Shell::Impl* raw = impl.get();
  auto shell = std::make_unique<Shell>(std::move(impl));
  raw->self = shell.get();
  for (Plugin& p : plugins_) {
    // The name is recorded before init runs. The first failing plugin ends the build, and the
    // shell made so far is destroyed.
    raw->plugin_names.push_back(p.name);
    if (p.init) {
      Status s = p.init(*shell);
      if (!s.ok()) return fail(s.error().context("initialize plugin " + p.name));
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialize gtk: cannot open the display");
  register_page_schemes(*raw);
  const WindowIcon& icon = raw->ctx.default_window_icon;
  // The pixels must be exactly four bytes each: a 32 by 32 icon needs 4096. The width test rules
  // out an empty icon, whose zero size would otherwise match.
  if (icon.rgba.size() == static_cast<size_t>(icon.width * icon.height * 4) && icon.width > 0) {
    // The pixbuf does not copy the pixels; they stay in the context, which has to outlive it. GTK
    // takes its own reference, so ours is dropped below.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                             icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
  }
  return shell;
}

// Shell --------------------------------------------------------------------------------

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

const Context& Shell::context() const { return impl_->ctx; }
std::string Shell::app_data_dir() const {
  return std::string(g_get_user_data_dir()) + "/" + impl_->ctx.config.identifier;
}

Status Shell::start(RunCallback callback) {
  // Stored before the setup hook runs, so events raised by the hook already reach the callback.
  impl_->run_callback = std::move(callback);
  impl_->started = true;
  // The configuration lists no window; the setup hook makes what it needs.
  if (impl_->setup) {
    Status s = impl_->setup(*this);
    if (!s.ok()) return s;
  }
  // Sent after setup, so listeners that the hook registered get the links the program was started
  // with. Ready follows last, and a failed setup reaches neither.
  std::vector<std::string> links = current_deep_links();
  if (!links.empty()) {
    json::Writer w;
    w.begin_array();
    for (const std::string& l : links) w.value(l);
    w.end_array();
    emit("deep-link://new-url", w.str());
  }
  RunEvent ready{.kind = RunEvent::Kind::Ready};
  impl_->dispatch_run_event(ready);
  return {};
}

void Shell::run(RunCallback callback) {
  Status s = start(std::move(callback));
  if (!s.ok()) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", s.error().outer().c_str());
    std::fflush(stderr);
    // Ends at once without destructors or exit handlers, which is why stderr is flushed by hand
    // first.
    std::_Exit(101);
  }
  gtk_main();
  impl_->loop_alive = false;
  // Exit is dispatched while the window records still exist; they are destroyed only afterwards.
  RunEvent e{.kind = RunEvent::Kind::Exit, .exit_code = impl_->exit_code};
  impl_->dispatch_run_event(e);
  // Takes the first record afresh each time, because destroying a window removes its entry and
  // would invalidate an iterator. The loop ends only because the destroy handler drops the record.
  while (!impl_->windows.empty()) {
    GtkWidget* win = impl_->windows.begin()->second->window;
    gtk_widget_destroy(win);  // on_destroy drops the record
  }
  stop_single_instance(*impl_);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(impl_->exit_code);
}

void Shell::request_exit(int code) {
  (void)impl_->on_main([this, code]() -> Status {
    RunEvent e{.kind = RunEvent::Kind::ExitRequested, .exit_code = code};
    impl_->dispatch_run_event(e);
    if (e.prevented) return {};
    // The code is stored before the loop is told to quit, since run() reads it once gtk_main
    // returns. Quitting is skipped when no loop is running, as GTK does not allow it then.
    impl_->exit_code = code;
    if (gtk_main_level() > 0) gtk_main_quit();
    return {};
  });
}

}  // namespace vm::shell
