// The shell's own page commands ("plugin:{plugin}|{command}") behind the authority: the
// events, the folder picker, the current deep link, and the app, path, window and
// webview queries. A granted command that means nothing here answers "not supported".
#include <unistd.h>

#include <cstdlib>

#include "core/json_writer.h"
#include "core/text.h"
#include "shell/bridge_script.h"
#include "shell/path_commands.h"
#include "shell/shell_impl.h"

namespace vm::shell {
namespace {

std::string size_json(int w, int h) {
  json::Writer wr;
  wr.begin_object().member("width", w).member("height", h).end_object();
  return wr.take();
}
std::string point_json(int x, int y) {
  json::Writer wr;
  wr.begin_object().member("x", x).member("y", y).end_object();
  return wr.take();
}

std::string monitor_json(GdkMonitor* m) {
  if (!m) return "null";
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int scale = gdk_monitor_get_scale_factor(m);
  json::Writer wr;
  wr.begin_object();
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

Result<std::string> string_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = json::member(args, key);
  if (!v) return fail("missing required key " + std::string(key));
  return json::as_string(*v);
}

Result<std::vector<std::string>> strings_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = json::member(args, key);
  if (!v || !v->is_array()) return fail("invalid type for key " + std::string(key) + ": expected an array of texts");
  std::vector<std::string> out;
  for (const json::Value& e : *v) {
    if (!e.is_string()) return fail("invalid type for key " + std::string(key) + ": expected an array of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool has_state(WindowRec& w, GdkWindowState flag) {
  GdkWindow* gw = gtk_widget_get_window(w.window);
  return gw && (gdk_window_get_state(gw) & flag) != 0;
}

std::string json_bool(bool b) { return b ? "true" : "false"; }

std::string strings_json(const std::vector<std::string>& items) {
  json::Writer wr;
  wr.begin_array();
  for (const std::string& s : items) wr.value(s);
  wr.end_array();
  return wr.take();
}

// One page command on its way: the shell, the calling window, the arguments and the answer.
struct Call {
  Shell::Impl& impl;
  WindowRec& caller;
  const std::string& key;
  const json::Value& args;
  const PluginReply& reply;

  void ok(std::string json) const { reply(true, std::move(json)); }
  void err(std::string_view message) const { reply(false, error_json(message)); }
  void unsupported() const { err(key + " is not supported by this shell"); }
  // The window a window or webview query names, defaulting to the caller.
  WindowRec* target() const {
    const json::Value* label = json::member(args, "label");
    if (label && label->is_string()) return impl.find_window(label->get<std::string>());
    return &caller;
  }
};

using Handler = void (*)(const Call&);

// event ---------------------------------------------------------------------------------

void event_listen(const Call& c) {
  Result<std::string> event = string_arg(c.args, "event");
  const json::Value* handler = json::member(c.args, "handler");
  Result<uint64_t> id = handler ? json::as_u64(*handler) : Result<uint64_t>(fail("missing required key handler"));
  if (!event.ok()) return c.err(event.error().outer());
  if (!id.ok()) return c.err(id.error().outer());
  if (!valid_event_name(*event)) return c.err("invalid event name `" + *event + "`");
  c.caller.page_listeners[*id] = *event;
  c.ok(to_text_u(*id));
}

void event_unlisten(const Call& c) {
  const json::Value* id = json::member(c.args, "eventId");
  Result<uint64_t> n = id ? json::as_u64(*id) : Result<uint64_t>(fail("missing required key eventId"));
  if (!n.ok()) return c.err(n.error().outer());
  c.caller.page_listeners.erase(*n);
  c.ok("null");
}

// The event's name and its payload's JSON ("null" without one).
Result<std::pair<std::string, std::string>> emitted(const Call& c) {
  VM_TRY(std::string event, string_arg(c.args, "event"));
  if (!valid_event_name(event)) return fail("invalid event name `" + event + "`");
  const json::Value* payload = json::member(c.args, "payload");
  return std::pair{event, payload ? payload->dump() : std::string("null")};
}

void event_emit(const Call& c) {
  auto e = emitted(c);
  if (!e.ok()) return c.err(e.error().outer());
  c.impl.self->emit(e->first, e->second);
  c.ok("null");
}

void event_emit_to(const Call& c) {
  auto e = emitted(c);
  if (!e.ok()) return c.err(e.error().outer());
  const json::Value* t = json::member(c.args, "target");
  std::string label;
  if (t && t->is_string()) label = t->get<std::string>();
  else if (t && t->is_object() && json::member(*t, "label") && json::member(*t, "label")->is_string())
    label = json::member(*t, "label")->get<std::string>();
  else return c.err("invalid emit target");
  if (c.impl.find_window(label)) c.impl.deliver_to_pages(e->first, e->second, &label);
  c.ok("null");  // nobody under an unknown label listens
}

// dialog, deep-link ---------------------------------------------------------------------

void dialog_open(const Call& c) {
  if (!c.impl.has_plugin("dialog")) return c.unsupported();
  const json::Value* o = json::member(c.args, "options");
  FolderPick pick;
  if (o && o->is_object()) {
    if (auto* v = json::member(*o, "title"); v && v->is_string()) pick.title = v->get<std::string>();
    if (auto* v = json::member(*o, "directory"); v && v->is_boolean()) pick.directory = v->get<bool>();
    if (auto* v = json::member(*o, "multiple"); v && v->is_boolean()) pick.multiple = v->get<bool>();
    if (auto* v = json::member(*o, "defaultPath"); v && v->is_string()) pick.default_path = v->get<std::string>();
  }
  c.impl.self->pick_folder(c.caller.label, pick, [reply = c.reply](std::string result) { reply(true, std::move(result)); });
}

void deep_link_get_current(const Call& c) {
  if (!c.impl.has_plugin("deep-link")) return c.unsupported();
  std::vector<std::string> links = c.impl.self->current_deep_links();
  c.ok(links.empty() ? "null" : strings_json(links));
}

// app -----------------------------------------------------------------------------------

void app_version(const Call& c) { c.ok(json::quote(c.impl.ctx.package.version.text())); }
void app_name(const Call& c) { c.ok(json::quote(c.impl.ctx.package.name)); }
void app_identifier(const Call& c) { c.ok(json::quote(c.impl.ctx.config.identifier)); }
void app_shell_version(const Call& c) { c.ok(json::quote(c.impl.ctx.config.version)); }
void app_supports_multiple_windows(const Call& c) { c.ok("true"); }
void app_bundle_type(const Call& c) {
  std::optional<PackageKind> k = bundle_type();
  c.ok(k ? json::quote(package_kind_name(*k)) : "null");
}

// path ----------------------------------------------------------------------------------

void path_resolve_directory(const Call& c) {
  Result<std::string> dir = string_arg(c.args, "directory");
  if (!dir.ok()) return c.err(dir.error().outer());
  std::optional<std::string> base = well_known_directory(*dir, c.impl.ctx.config.identifier);
  if (!base) return c.err("unknown directory `" + *dir + "`");
  const json::Value* sub = json::member(c.args, "path");
  if (sub && sub->is_string()) return c.ok(json::quote(join_paths({*base, sub->get<std::string>()})));
  c.ok(json::quote(*base));
}

void path_join(const Call& c) {
  Result<std::vector<std::string>> parts = strings_arg(c.args, "paths");
  if (!parts.ok()) return c.err(parts.error().outer());
  c.ok(json::quote(join_paths(*parts)));
}

void path_resolve(const Call& c) {
  Result<std::vector<std::string>> parts = strings_arg(c.args, "paths");
  if (!parts.ok()) return c.err(parts.error().outer());
  char* cwd = getcwd(nullptr, 0);
  std::string base = cwd ? cwd : "/";
  std::free(cwd);
  c.ok(json::quote(resolve_paths(base, *parts)));
}

// A query of the one path in "path": `answer` makes the JSON of the result.
template <std::string (*answer)(const Call&, const std::string&)>
void path_query(const Call& c) {
  Result<std::string> p = string_arg(c.args, "path");
  if (!p.ok()) return c.err(p.error().outer());
  c.ok(answer(c, *p));
}

std::string normalize_json(const Call&, const std::string& p) { return json::quote(normalize_path(p)); }
std::string dirname_json(const Call&, const std::string& p) { return json::quote(dirname_of(p)); }
std::string extname_json(const Call&, const std::string& p) { return json::quote(extname_of(p)); }
std::string absolute_json(const Call&, const std::string& p) { return json_bool(!p.empty() && p.front() == '/'); }
std::string basename_json(const Call& c, const std::string& p) {
  const json::Value* ext = json::member(c.args, "ext");
  return json::quote(basename_of(p, ext && ext->is_string() ? ext->get<std::string>() : ""));
}

// window: the display's monitors and pointer ------------------------------------------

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
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  c.ok(monitor_json(m));
}

void monitor_from_point(const Call& c, GdkDisplay* d) {
  const json::Value* x = json::member(c.args, "x");
  const json::Value* y = json::member(c.args, "y");
  Result<double> fx = x ? json::as_f64(*x) : Result<double>(fail("missing required key x"));
  Result<double> fy = y ? json::as_f64(*y) : Result<double>(fail("missing required key y"));
  if (!fx.ok()) return c.err(fx.error().outer());
  if (!fy.ok()) return c.err(fy.error().outer());
  c.ok(monitor_json(gdk_display_get_monitor_at_point(d, static_cast<int>(*fx), static_cast<int>(*fy))));
}

void cursor_position(const Call& c, GdkDisplay* d) {
  GdkSeat* seat = gdk_display_get_default_seat(d);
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
  c.ok(gw ? monitor_json(gdk_display_get_monitor_at_window(d, gw)) : "null");
}

// window: queries of one window --------------------------------------------------------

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
  gtk_window_get_size(gtk_of(w), &width, &height);
  return size_json(width * scale, height * scale);
}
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
  if (GdkWindow* g = gtk_widget_get_window(w.window)) gdk_window_get_origin(g, &x, &y);
  return point_json(x * scale, y * scale);
}
template <GdkWindowState flag>
std::string in_state(WindowRec& w, int) { return json_bool(has_state(w, flag)); }
std::string is_focused(WindowRec& w, int) { return json_bool(gtk_window_is_active(gtk_of(w))); }
std::string is_decorated(WindowRec& w, int) { return json_bool(gtk_window_get_decorated(gtk_of(w))); }
std::string is_resizable(WindowRec& w, int) { return json_bool(gtk_window_get_resizable(gtk_of(w))); }
std::string is_minimizable(WindowRec&, int) { return "true"; }
std::string is_closable(WindowRec& w, int) { return json_bool(gtk_window_get_deletable(gtk_of(w))); }
std::string is_visible(WindowRec& w, int) { return json_bool(gtk_widget_get_visible(w.window)); }
std::string is_enabled(WindowRec& w, int) { return json_bool(gtk_widget_get_sensitive(w.window)); }
std::string title(WindowRec& w, int) {
  const char* t = gtk_window_get_title(gtk_of(w));
  return json::quote(t ? t : "");
}
std::string theme(WindowRec&, int) {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark ? "\"dark\"" : "\"light\"";
}
std::string toggle_maximize(WindowRec& w, int) {
  GtkWindow* gw = gtk_of(w);
  if (!gtk_window_get_resizable(gw)) return "null";
  if (has_state(w, GDK_WINDOW_STATE_MAXIMIZED)) gtk_window_unmaximize(gw);
  else gtk_window_maximize(gw);
  return "null";
}

// webview -------------------------------------------------------------------------------

void get_all_webviews(const Call& c) {
  json::Writer wr;
  wr.begin_array();
  for (const auto& [label, w] : c.impl.windows)
    wr.begin_object().member("label", label).member("windowLabel", label).end_object();
  wr.end_array();
  c.ok(wr.take());
}

template <bool position>
void webview_geometry(const Call& c) {
  WindowRec* w = c.target();
  if (!w) return c.err("webview not found");
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
  if (position) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(w->view), w->window, 0, 0, &x, &y);
    return c.ok(point_json(x * scale, y * scale));
  }
  GtkAllocation a{};
  gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
  c.ok(size_json(a.width * scale, a.height * scale));
}

struct CommandKey {
  std::string_view plugin;
  std::string_view command;
  auto operator<=>(const CommandKey&) const = default;
};

// Every command this shell answers; a granted one that is missing here means nothing in
// this shell (activity_name and scene_identifier among them) and answers "not supported".
const std::map<CommandKey, Handler>& command_table() {
  static const std::map<CommandKey, Handler> table = {
      {{"event", "listen"}, event_listen},
      {{"event", "unlisten"}, event_unlisten},
      {{"event", "emit"}, event_emit},
      {{"event", "emit_to"}, event_emit_to},
      {{"dialog", "open"}, dialog_open},
      {{"deep-link", "get_current"}, deep_link_get_current},
      {{"app", "version"}, app_version},
      {{"app", "name"}, app_name},
      {{"app", "identifier"}, app_identifier},
      {{"app", "shell_version"}, app_shell_version},
      {{"app", "supports_multiple_windows"}, app_supports_multiple_windows},
      {{"app", "bundle_type"}, app_bundle_type},
      {{"path", "resolve_directory"}, path_resolve_directory},
      {{"path", "resolve"}, path_resolve},
      {{"path", "join"}, path_join},
      {{"path", "normalize"}, path_query<normalize_json>},
      {{"path", "dirname"}, path_query<dirname_json>},
      {{"path", "extname"}, path_query<extname_json>},
      {{"path", "is_absolute"}, path_query<absolute_json>},
      {{"path", "basename"}, path_query<basename_json>},
      {{"window", "get_all_windows"}, get_all_windows},
      {{"window", "available_monitors"}, display_query<available_monitors>},
      {{"window", "primary_monitor"}, display_query<primary_monitor>},
      {{"window", "monitor_from_point"}, display_query<monitor_from_point>},
      {{"window", "cursor_position"}, display_query<cursor_position>},
      {{"window", "current_monitor"}, display_query<current_monitor>},
      {{"window", "scale_factor"}, window_query<scale_factor>},
      {{"window", "inner_size"}, window_query<inner_size>},
      {{"window", "outer_size"}, window_query<outer_size>},
      {{"window", "outer_position"}, window_query<outer_position>},
      {{"window", "inner_position"}, window_query<inner_position>},
      {{"window", "is_fullscreen"}, window_query<in_state<GDK_WINDOW_STATE_FULLSCREEN>>},
      {{"window", "is_minimized"}, window_query<in_state<GDK_WINDOW_STATE_ICONIFIED>>},
      {{"window", "is_maximized"}, window_query<in_state<GDK_WINDOW_STATE_MAXIMIZED>>},
      {{"window", "is_always_on_top"}, window_query<in_state<GDK_WINDOW_STATE_ABOVE>>},
      {{"window", "is_focused"}, window_query<is_focused>},
      {{"window", "is_decorated"}, window_query<is_decorated>},
      {{"window", "is_resizable"}, window_query<is_resizable>},
      {{"window", "is_maximizable"}, window_query<is_resizable>},
      {{"window", "is_minimizable"}, window_query<is_minimizable>},
      {{"window", "is_closable"}, window_query<is_closable>},
      {{"window", "is_visible"}, window_query<is_visible>},
      {{"window", "is_enabled"}, window_query<is_enabled>},
      {{"window", "title"}, window_query<title>},
      {{"window", "theme"}, window_query<theme>},
      {{"window", "internal_toggle_maximize"}, window_query<toggle_maximize>},
      {{"webview", "get_all_webviews"}, get_all_webviews},
      {{"webview", "webview_size"}, webview_geometry<false>},
      {{"webview", "webview_position"}, webview_geometry<true>},
  };
  return table;
}

}  // namespace

void Shell::Impl::plugin_command(WindowRec& caller, const std::string& key, const json::Value& args,
                                 PluginReply reply) {
  // "plugin:{plugin}|{command}"
  std::string_view rest = std::string_view(key).substr(std::string_view("plugin:").size());
  const size_t bar = rest.find('|');
  CommandKey k{rest.substr(0, bar), bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1)};
  Call call{*this, caller, key, args, reply};
  auto it = command_table().find(k);
  if (it == command_table().end()) return call.unsupported();
  it->second(call);
}

}  // namespace vm::shell
