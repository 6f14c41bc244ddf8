// Windows by label: their life from creation to the destroyed record, the navigation
// policy of their views, and the window requests other threads make.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/random.h"
#include "core/text.h"
#include "core/web_link.h"
#include "shell/bridge_script.h"
#include "shell/main_loop.h"
#include "shell/shell_impl.h"

#ifdef VELMARIN_STARTUP_TRACE
#include <time.h>

#include <cstdlib>
#endif

namespace vm::shell {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Any other origin, and every new window, stays out of the shell; a link the user
  // followed goes to the system's browser.
  if (parse_web_link(uri, LinkUse::Opener) && webkit_navigation_action_is_user_gesture(action)) {
    Status opened = w->impl->self->open_url(uri);
    if (!opened.ok()) std::fprintf(stderr, "open link failed: %s\n", opened.error().outer().c_str());
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  RunEvent e{.kind = RunEvent::Kind::CloseRequested, .window = w->label};
  w->impl->dispatch_run_event(e);
  return e.prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  Shell::Impl* impl = w->impl;
  std::string label = w->label;
  auto it = impl->windows.find(label);
  if (it == impl->windows.end() || it->second.get() != w) return;
  // The record is freed with the idle task, after the signal emission has finished with it.
  post([rec = std::move(it->second)] {}, G_PRIORITY_DEFAULT_IDLE);
  impl->windows.erase(it);
  RunEvent e{.kind = RunEvent::Kind::WindowDestroyed, .window = label};
  impl->dispatch_run_event(e);
  if (impl->windows.empty() && impl->started && impl->loop_alive) {
    RunEvent ex{.kind = RunEvent::Kind::ExitRequested};
    impl->dispatch_run_event(ex);
    if (!ex.prevented) {
      impl->exit_code = 0;
      gtk_main_quit();
    }
  }
}

// The page's background as "#rrggbb" once its scripts have run (its theme chosen), through
// a canvas: the engine gives a token's colour in the syntax it was written in.
constexpr const char* kPageColourScript =
    "(() => { const c = document.createElement('canvas').getContext('2d'); if (!c || !document.body) return null;"
    "c.fillStyle = getComputedStyle(document.body).backgroundColor; c.fillRect(0, 0, 1, 1);"
    "const d = c.getImageData(0, 0, 1, 1).data; if (d[3] !== 255) return null;"
    "return '#' + [d[0], d[1], d[2]].map((v) => v.toString(16).padStart(2, '0')).join(''); })()";

struct ColourQuery {
  Shell::Impl* impl;
  std::string label;
};

void on_page_colour(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ColourQuery> q(static_cast<ColourQuery*>(data));
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!v) return;
  if (jsc_value_is_string(v)) {
    gchar* text = jsc_value_to_string(v);
    std::string colour = text ? text : "";
    g_free(text);
    WindowRec* w = q->impl->find_window(q->label);
    if (w && w->view == WEBKIT_WEB_VIEW(view) && is_hex_colour(colour)) {
      set_window_background(*w, colour);
      Status kept = remember_background(q->impl->self->app_data_dir(), q->label, colour);
      if (!kept.ok()) std::fprintf(stderr, "keep window colour failed: %s\n", kept.error().outer().c_str());
    }
  }
  g_object_unref(v);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (event == WEBKIT_LOAD_STARTED) w->page_listeners.clear();
  if (event == WEBKIT_LOAD_FINISHED) keep_page_colour(*w);
#ifdef VELMARIN_STARTUP_TRACE
  if (event == WEBKIT_LOAD_STARTED) w->load_finished = false;
  if (event == WEBKIT_LOAD_FINISHED) w->load_finished = true;
#endif
}

#ifdef VELMARIN_STARTUP_TRACE
// The start-up benchmark's probe: the time of the first paint after the page loaded,
// written to the file $VELMARIN_STARTUP_TRACE names. Test and benchmark builds only.
void trace_first_paint() {
  static bool done = false;
  const char* path = std::getenv("VELMARIN_STARTUP_TRACE");
  if (done || !path || !*path) return;
  done = true;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::string line = to_text(static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000) + "\n";
  if (FILE* f = std::fopen(path, "w")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

gboolean on_view_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (w->load_finished) trace_first_paint();
  return FALSE;
}
#endif

// Whether the machine has a GPU render node this process may use.
bool have_gpu_render_node() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (starts_with(e.path().filename().string(), "renderD") && ::access(e.path().c_str(), R_OK | W_OK) == 0) return true;
  return false;
}

std::string background_file(const std::string& app_data_dir, const std::string& label) {
  return app_data_dir + "/window/" + label + ".background";
}

// Labels are the app's own; one that could leave the directory is never a file name.
bool label_is_file_name(const std::string& label) {
  return !label.empty() && label.find('/') == std::string::npos && label != "." && label != "..";
}

Status window_op(Shell::Impl& impl, const std::string& label, void (*op)(WindowRec&)) {
  return impl.on_main([&impl, label, op]() -> Status {
    WindowRec* w = impl.find_window(label);
    if (!w) return fail("window `" + label + "` not found");
    op(*w);
    return {};
  });
}

}  // namespace

bool is_hex_colour(std::string_view colour) {
  if (colour.size() != 7 || colour[0] != '#') return false;
  for (char c : colour.substr(1))
    if (hex_digit_value(c) < 0) return false;
  return true;
}

// A window that starts on a colour keeps its page's for the next start (the page's stored
// theme is known only to the page): once loaded, and whenever the page applies a theme.
void keep_page_colour(WindowRec& w) {
  if (!w.background_css) return;
  webkit_web_view_evaluate_javascript(w.view, kPageColourScript, -1, nullptr, nullptr, nullptr, on_page_colour,
                                      new ColourQuery{w.impl, w.label});
}

void set_window_background(WindowRec& w, const std::string& colour) {
  GdkRGBA rgba{};
  if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
  webkit_web_view_set_background_color(w.view, &rgba);
  // The window's own background shows before the view has its first frame.
  if (!w.background_css) {
    w.background_css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(w.background_css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string rule = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(w.background_css, rule.c_str(), -1, nullptr);
}

std::optional<std::string> remembered_background(const std::string& app_data_dir, const std::string& label) {
  if (!label_is_file_name(label)) return std::nullopt;
  std::ifstream in(background_file(app_data_dir, label), std::ios::binary);
  std::string colour;
  if (!in || !std::getline(in, colour) || !is_hex_colour(colour)) return std::nullopt;
  return colour;
}

Status remember_background(const std::string& app_data_dir, const std::string& label, const std::string& colour) {
  if (!label_is_file_name(label)) return fail("window label `" + label + "` is not a file name");
  if (remembered_background(app_data_dir, label) == colour) return {};
  const std::string path = background_file(app_data_dir, label);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return fail("create window state dir: " + ec.message());
  // Written aside and renamed, so that a start never reads half a colour.
  const std::string tmp = path + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << colour << "\n";
    if (!out.flush()) return fail("write " + tmp);
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) return fail("write " + path + ": " + ec.message());
  return {};
}

Status Shell::create_window(const WindowOptions& o) {
  return impl_->on_main([this, o]() -> Status {
    if (impl_->find_window(o.label)) return fail("a window with the label `" + o.label + "` already exists");
    auto rec = std::make_unique<WindowRec>();
    rec->impl = impl_.get();
    rec->label = o.label;
    VM_TRY(std::string token, generate_capability());
    rec->token = token;
    WindowRec* w = rec.get();
    w->content = bridge_content_manager(*w);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content, "web-context",
                                           webkit_web_context_get_default(), nullptr));
    g_object_unref(w->content);
    // Without a GPU the engine's compositor runs its GL on the processor: in the window a
    // scroll step or a key press then took three to five times as long as painting
    // without compositing, which is what the page gets there.
    static const bool gpu = have_gpu_render_node();
    if (!gpu)
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w->view),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
#ifdef VELMARIN_STARTUP_TRACE
    g_signal_connect(w->view, "draw", G_CALLBACK(on_view_draw), w);
#endif
    connect_drag_and_drop(*w);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), o.width, o.height);
    gtk_window_set_resizable(GTK_WINDOW(w->window), o.resizable ? TRUE : FALSE);
    if (o.min_width > 0 || o.min_height > 0) {
      GdkGeometry g{};
      g.min_width = o.min_width;
      g.min_height = o.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    // The page's colour from the first frame: the one its page last asked for, else the
    // options'. Without one the toolkit and the engine paint white until the page paints.
    std::string background = o.background;
    if (std::optional<std::string> kept = remembered_background(impl_->self->app_data_dir(), o.label)) background = *kept;
    if (is_hex_colour(background)) set_window_background(*w, background);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
    impl_->windows.emplace(o.label, std::move(rec));
    std::string page = o.page;
    while (!page.empty() && page.front() == '/') page.erase(0, 1);
    std::string uri = std::string(kPageScheme) + "://localhost/" + page;
    webkit_web_view_load_uri(w->view, uri.c_str());
    gtk_widget_show_all(w->window);
    return {};
  });
}

bool Shell::has_window(const std::string& label) {
  bool found = false;
  (void)impl_->on_main([&]() -> Status {
    found = impl_->find_window(label) != nullptr;
    return {};
  });
  return found;
}

Status Shell::show_window(const std::string& label) {
  return window_op(*impl_, label, [](WindowRec& w) { gtk_widget_show(w.window); });
}
Status Shell::unminimize_window(const std::string& label) {
  return window_op(*impl_, label, [](WindowRec& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
Status Shell::focus_window(const std::string& label) {
  return window_op(*impl_, label, [](WindowRec& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}
Status Shell::hide_window(const std::string& label) {
  return window_op(*impl_, label, [](WindowRec& w) { gtk_widget_hide(w.window); });
}

Result<std::string> Shell::window_uri(const std::string& label) {
  std::string uri;
  VM_CHECK(impl_->on_main([&]() -> Status {
    WindowRec* w = impl_->find_window(label);
    if (!w) return fail("window `" + label + "` not found");
    const char* u = webkit_web_view_get_uri(w->view);
    uri = u ? u : "";
    return {};
  }));
  return uri;
}

}  // namespace vm::shell
