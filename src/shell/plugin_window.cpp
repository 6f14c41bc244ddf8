// plugin:window: the display's monitors and pointer, and queries of one window (sizes and
// positions in physical pixels).
#include "core/json_writer.h"
#include "shell/plugin_call.h"

namespace vm::shell {
namespace {

// Makes the JSON of one monitor for the commands below. A null monitor gives "null", so callers
// can pass on a failed lookup unchecked.
std::string monitor_json(GdkMonitor* m) {
  if (!m) return "null";
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  // GDK reports geometry and work area in logical pixels, so sizes and positions are both
  // multiplied: 1920 by 1080 at scale 2 becomes 3840 by 2160.
  int scale = gdk_monitor_get_scale_factor(m);
  json::Writer wr;
  wr.begin_object();
  // GDK may know no model, and the name is then JSON null. The text belongs to the monitor and
  // must not be freed.
  const char* model = gdk_monitor_get_model(m);
  if (model) wr.member("name", std::string_view(model));
  else wr.key("name").null();
  wr.key("size").raw(size_json(geo.width * scale, geo.height * scale));
  wr.key("position").raw(point_json(geo.x * scale, geo.y * scale));
  wr.key("workArea").begin_object().key("position").raw(point_json(work.x * scale, work.y * scale));
  wr.key("size").raw(size_json(work.width * scale, work.height * scale)).end_object();
  wr.member("scaleFactor", static_cast<double>(scale));
  wr.end_object();
  return wr.take();
}

bool has_state(WindowRec& w, GdkWindowState flag) {
  // A window has no GdkWindow until it is realized; before that, no state counts as set.
  GdkWindow* gw = gtk_widget_get_window(w.window);
  return gw && (gdk_window_get_state(gw) & flag) != 0;
}

// The display's monitors and pointer.

// A display query: `answer` runs with the default display, which must exist.
template <void (*answer)(const Call&, GdkDisplay*)>
void display_query(const Call& c) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return c.err("no display");
  answer(c, d);
}

void available_monitors(const Call& c, GdkDisplay* d) {
  json::Writer wr;
  wr.begin_array();
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) wr.raw(monitor_json(gdk_display_get_monitor(d, i)));
  wr.end_array();
  c.ok(wr.take());
}

void primary_monitor(const Call& c, GdkDisplay* d) {
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // Some backends, such as Wayland, name no primary monitor; the first one stands in. With no
  // monitor at all `m` stays null and the answer is "null".
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  c.ok(monitor_json(m));
}

void monitor_from_point(const Call& c, GdkDisplay* d) {
  const json::Value* x = json::member(c.args, "x");
  const json::Value* y = json::member(c.args, "y");
  // Both coordinates are converted before either is checked, so if both are bad the error for x is
  // the one reported.
  Result<double> fx = x ? json::as_f64(*x) : Result<double>(fail("missing required key x"));
  Result<double> fy = y ? json::as_f64(*y) : Result<double>(fail("missing required key y"));
  if (!fx.ok()) return c.err(fx.error().outer());
  if (!fy.ok()) return c.err(fy.error().outer());
  // The casts drop the fraction, so 10.9 becomes 10. For a point outside the monitors GDK picks a
  // nearby one.
  c.ok(monitor_json(gdk_display_get_monitor_at_point(d, static_cast<int>(*fx), static_cast<int>(*fy))));
}

void cursor_position(const Call& c, GdkDisplay* d) {
  GdkSeat* seat = gdk_display_get_default_seat(d);
  // A seat can lack a pointer, as on a touch-only device, so both lookups are checked and the page
  // gets an error, not a made-up position.
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return c.err("no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  c.ok(point_json(x, y));
}

void current_monitor(const Call& c, GdkDisplay* d) {
  WindowRec* w = c.target();
  if (!w) return c.err("window not found");
  GdkWindow* gw = gtk_widget_get_window(w->window);
  // A window that is not realized yet is on no monitor, which is answered with null and not as an
  // error.
  c.ok(gw ? monitor_json(gdk_display_get_monitor_at_window(d, gw)) : "null");
}

// Queries of one window.

void get_all_windows(const Call& c) {
  std::vector<std::string> labels;
  for (const auto& [label, w] : c.impl.windows) labels.push_back(label);
  c.ok(strings_json(labels));
}

// A query of the window the call names: `answer` gets the window and its scale factor
// and makes the JSON of the result.
template <std::string (*answer)(WindowRec&, int scale)>
void window_query(const Call& c) {
  WindowRec* w = c.target();
  if (!w) return c.err("window not found");
  c.ok(answer(*w, gtk_widget_get_scale_factor(w->window)));
}

GtkWindow* gtk_of(WindowRec& w) { return GTK_WINDOW(w.window); }

std::string scale_factor(WindowRec&, int scale) { return json::format_double(scale); }
std::string inner_size(WindowRec& w, int scale) {
  int width = 0, height = 0;
  // GTK gives the content size in logical pixels: 800 by 600 at scale 2 is answered as 1600 by
  // 1200.
  gtk_window_get_size(gtk_of(w), &width, &height);
  return size_json(width * scale, height * scale);
}
// The window's rectangle with the window manager's frame, in logical pixels. It stays all zero
// before the window is realized, so outer_size and outer_position then answer zeros.
GdkRectangle frame_of(WindowRec& w) {
  GdkRectangle r{};
  if (GdkWindow* g = gtk_widget_get_window(w.window)) gdk_window_get_frame_extents(g, &r);
  return r;
}
std::string outer_size(WindowRec& w, int scale) {
  GdkRectangle r = frame_of(w);
  return size_json(r.width * scale, r.height * scale);
}
std::string outer_position(WindowRec& w, int scale) {
  GdkRectangle r = frame_of(w);
  return point_json(r.x * scale, r.y * scale);
}
std::string inner_position(WindowRec& w, int scale) {
  int x = 0, y = 0;
  // The origin is that of the window's own area in root coordinates, without the frame that
  // outer_position includes. Unrealized windows give 0, 0.
  if (GdkWindow* g = gtk_widget_get_window(w.window)) gdk_window_get_origin(g, &x, &y);
  return point_json(x * scale, y * scale);
}
template <GdkWindowState flag>
std::string in_state(WindowRec& w, int) { return json_bool(has_state(w, flag)); }
std::string is_focused(WindowRec& w, int) { return json_bool(gtk_window_is_active(gtk_of(w))); }
std::string is_decorated(WindowRec& w, int) { return json_bool(gtk_window_get_decorated(gtk_of(w))); }
std::string is_resizable(WindowRec& w, int) { return json_bool(gtk_window_get_resizable(gtk_of(w))); }
// A fixed answer: the window is not consulted.
std::string is_minimizable(WindowRec&, int) { return "true"; }
std::string is_closable(WindowRec& w, int) { return json_bool(gtk_window_get_deletable(gtk_of(w))); }
// This is the widget's own show flag, not whether the user can see it: a minimized window still
// answers true.
std::string is_visible(WindowRec& w, int) { return json_bool(gtk_widget_get_visible(w.window)); }
std::string is_enabled(WindowRec& w, int) { return json_bool(gtk_widget_get_sensitive(w.window)); }
std::string title(WindowRec& w, int) {
  // GTK returns null for a window without a title; the page gets an empty text.
  const char* t = gtk_window_get_title(gtk_of(w));
  return json::quote(t ? t : "");
}
// The setting belongs to the whole application, so every window gets the same answer.
std::string theme(WindowRec&, int) {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark ? "\"dark\"" : "\"light\"";
}
std::string toggle_maximize(WindowRec& w, int) {
  GtkWindow* gw = gtk_of(w);
  // A window of fixed size is left as it is, and the call still succeeds. The is_maximizable
  // command answers from the same property, so the two agree.
  if (!gtk_window_get_resizable(gw)) return "null";
  // The state is what the window manager last reported, and the calls below are only requests to
  // it, so the new state may show a moment later.
  if (has_state(w, GDK_WINDOW_STATE_MAXIMIZED)) gtk_window_unmaximize(gw);
  else gtk_window_maximize(gw);
  return "null";
}

// Maps command names to functions. The adapters are instantiated here with their answer functions,
// so each entry is an ordinary function pointer and the table can be constexpr.
constexpr PluginCommand kWindowCommands[] = {
    {"get_all_windows", get_all_windows},
    {"available_monitors", display_query<available_monitors>},
    {"primary_monitor", display_query<primary_monitor>},
    {"monitor_from_point", display_query<monitor_from_point>},
    {"cursor_position", display_query<cursor_position>},
    {"current_monitor", display_query<current_monitor>},
    {"scale_factor", window_query<scale_factor>},
    {"inner_size", window_query<inner_size>},
    {"outer_size", window_query<outer_size>},
    {"outer_position", window_query<outer_position>},
    {"inner_position", window_query<inner_position>},
    {"is_fullscreen", window_query<in_state<GDK_WINDOW_STATE_FULLSCREEN>>},
    {"is_minimized", window_query<in_state<GDK_WINDOW_STATE_ICONIFIED>>},
    {"is_maximized", window_query<in_state<GDK_WINDOW_STATE_MAXIMIZED>>},
    {"is_always_on_top", window_query<in_state<GDK_WINDOW_STATE_ABOVE>>},
    {"is_focused", window_query<is_focused>},
    {"is_decorated", window_query<is_decorated>},
    {"is_resizable", window_query<is_resizable>},
    {"is_maximizable", window_query<is_resizable>},
    {"is_minimizable", window_query<is_minimizable>},
    {"is_closable", window_query<is_closable>},
    {"is_visible", window_query<is_visible>},
    {"is_enabled", window_query<is_enabled>},
    {"title", window_query<title>},
    {"theme", window_query<theme>},
    {"internal_toggle_maximize", window_query<toggle_maximize>},
};

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run.
std::span<const PluginCommand> window_plugin_commands() { return kWindowCommands; }

}  // namespace vm::shell
