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

}  // namespace

void Shell::Impl::plugin_command(WindowRec& caller, const std::string& key, const json::Value& args,
                                 PluginReply reply) {
  const size_t bar = key.find('|');
  const std::string plugin = key.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
  const std::string cmd = bar == std::string::npos ? "" : key.substr(bar + 1);
  auto ok = [&](std::string json) { reply(true, std::move(json)); };
  auto err = [&](std::string_view message) { reply(false, error_json(message)); };
  auto unsupported = [&] { err(key + " is not supported by this shell"); };

  // The window a window/webview query names, defaulting to the caller.
  auto target = [&]() -> WindowRec* {
    const json::Value* label = json::member(args, "label");
    if (label && label->is_string()) return find_window(label->get<std::string>());
    return &caller;
  };

  if (plugin == "event") {
    if (cmd == "listen") {
      Result<std::string> event = string_arg(args, "event");
      const json::Value* handler = json::member(args, "handler");
      Result<uint64_t> id = handler ? json::as_u64(*handler) : Result<uint64_t>(fail("missing required key handler"));
      if (!event.ok()) return err(event.error().outer());
      if (!id.ok()) return err(id.error().outer());
      if (!valid_event_name(*event)) return err("invalid event name `" + *event + "`");
      caller.page_listeners[*id] = *event;
      return ok(to_text_u(*id));
    }
    if (cmd == "unlisten") {
      const json::Value* id = json::member(args, "eventId");
      Result<uint64_t> n = id ? json::as_u64(*id) : Result<uint64_t>(fail("missing required key eventId"));
      if (!n.ok()) return err(n.error().outer());
      caller.page_listeners.erase(*n);
      return ok("null");
    }
    if (cmd == "emit" || cmd == "emit_to") {
      Result<std::string> event = string_arg(args, "event");
      if (!event.ok()) return err(event.error().outer());
      if (!valid_event_name(*event)) return err("invalid event name `" + *event + "`");
      const json::Value* payload = json::member(args, "payload");
      std::string text = payload ? payload->dump() : "null";
      if (cmd == "emit") {
        self->emit(*event, text);
        return ok("null");
      }
      const json::Value* t = json::member(args, "target");
      std::string label;
      if (t && t->is_string()) label = t->get<std::string>();
      else if (t && t->is_object() && json::member(*t, "label") && json::member(*t, "label")->is_string())
        label = json::member(*t, "label")->get<std::string>();
      else return err("invalid emit target");
      if (!find_window(label)) return ok("null");  // nobody under that label listens
      deliver_to_pages(*event, text, &label);
      return ok("null");
    }
  }

  if (plugin == "dialog" && cmd == "open") {
    if (!has_plugin("dialog")) return unsupported();
    const json::Value* o = json::member(args, "options");
    FolderPick pick;
    if (o && o->is_object()) {
      if (auto* v = json::member(*o, "title"); v && v->is_string()) pick.title = v->get<std::string>();
      if (auto* v = json::member(*o, "directory"); v && v->is_boolean()) pick.directory = v->get<bool>();
      if (auto* v = json::member(*o, "multiple"); v && v->is_boolean()) pick.multiple = v->get<bool>();
      if (auto* v = json::member(*o, "defaultPath"); v && v->is_string()) pick.default_path = v->get<std::string>();
    }
    self->pick_folder(caller.label, pick, [reply](std::string result) { reply(true, std::move(result)); });
    return;
  }

  if (plugin == "deep-link" && cmd == "get_current") {
    if (!has_plugin("deep-link")) return unsupported();
    std::vector<std::string> links = self->current_deep_links();
    if (links.empty()) return ok("null");
    json::Writer wr;
    wr.begin_array();
    for (const std::string& l : links) wr.value(l);
    wr.end_array();
    return ok(wr.take());
  }

  if (plugin == "app") {
    if (cmd == "version") return ok(json::quote(ctx.package.version.text()));
    if (cmd == "name") return ok(json::quote(ctx.package.name));
    if (cmd == "identifier") return ok(json::quote(ctx.config.identifier));
    if (cmd == "shell_version") return ok(json::quote(ctx.config.version));
    if (cmd == "supports_multiple_windows") return ok("true");
    if (cmd == "bundle_type") {
      std::optional<PackageKind> k = bundle_type();
      return ok(k ? json::quote(package_kind_name(*k)) : "null");
    }
    return unsupported();
  }

  if (plugin == "path") {
    auto path_of = [&](std::string_view k) { return string_arg(args, k); };
    if (cmd == "resolve_directory") {
      Result<std::string> dir = string_arg(args, "directory");
      if (!dir.ok()) return err(dir.error().outer());
      std::optional<std::string> base = well_known_directory(*dir, ctx.config.identifier);
      if (!base) return err("unknown directory `" + *dir + "`");
      const json::Value* sub = json::member(args, "path");
      if (sub && sub->is_string()) return ok(json::quote(join_paths({*base, sub->get<std::string>()})));
      return ok(json::quote(*base));
    }
    if (cmd == "resolve" || cmd == "join") {
      Result<std::vector<std::string>> parts = strings_arg(args, "paths");
      if (!parts.ok()) return err(parts.error().outer());
      if (cmd == "join") return ok(json::quote(join_paths(*parts)));
      char* cwd = getcwd(nullptr, 0);
      std::string base = cwd ? cwd : "/";
      std::free(cwd);
      return ok(json::quote(resolve_paths(base, *parts)));
    }
    Result<std::string> p = path_of("path");
    if (!p.ok()) return err(p.error().outer());
    if (cmd == "normalize") return ok(json::quote(normalize_path(*p)));
    if (cmd == "dirname") return ok(json::quote(dirname_of(*p)));
    if (cmd == "extname") return ok(json::quote(extname_of(*p)));
    if (cmd == "is_absolute") return ok(!p->empty() && p->front() == '/' ? "true" : "false");
    if (cmd == "basename") {
      const json::Value* ext = json::member(args, "ext");
      return ok(json::quote(basename_of(*p, ext && ext->is_string() ? ext->get<std::string>() : "")));
    }
    return unsupported();
  }

  if (plugin == "window") {
    if (cmd == "get_all_windows") {
      json::Writer wr;
      wr.begin_array();
      for (const auto& [label, w] : windows) wr.value(label);
      wr.end_array();
      return ok(wr.take());
    }
    if (cmd == "available_monitors" || cmd == "primary_monitor" || cmd == "monitor_from_point" ||
        cmd == "current_monitor" || cmd == "cursor_position") {
      GdkDisplay* d = gdk_display_get_default();
      if (!d) return err("no display");
      if (cmd == "available_monitors") {
        json::Writer wr;
        wr.begin_array();
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) wr.raw(monitor_json(gdk_display_get_monitor(d, i)));
        wr.end_array();
        return ok(wr.take());
      }
      if (cmd == "primary_monitor") {
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        return ok(monitor_json(m));
      }
      if (cmd == "monitor_from_point") {
        const json::Value* x = json::member(args, "x");
        const json::Value* y = json::member(args, "y");
        Result<double> fx = x ? json::as_f64(*x) : Result<double>(fail("missing required key x"));
        Result<double> fy = y ? json::as_f64(*y) : Result<double>(fail("missing required key y"));
        if (!fx.ok()) return err(fx.error().outer());
        if (!fy.ok()) return err(fy.error().outer());
        return ok(monitor_json(gdk_display_get_monitor_at_point(d, static_cast<int>(*fx), static_cast<int>(*fy))));
      }
      if (cmd == "cursor_position") {
        GdkSeat* seat = gdk_display_get_default_seat(d);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return err("no pointer");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return ok(point_json(x, y));
      }
      WindowRec* w = target();
      if (!w) return err("window not found");
      GdkWindow* gw = gtk_widget_get_window(w->window);
      return ok(gw ? monitor_json(gdk_display_get_monitor_at_window(d, gw)) : "null");
    }
    if (cmd == "activity_name" || cmd == "scene_identifier") return unsupported();
    WindowRec* w = target();
    if (!w) return err("window not found");
    GtkWindow* gw = GTK_WINDOW(w->window);
    int scale = gtk_widget_get_scale_factor(w->window);
    if (cmd == "scale_factor") return ok(json::format_double(scale));
    if (cmd == "inner_size") {
      int width = 0, height = 0;
      gtk_window_get_size(gw, &width, &height);
      return ok(size_json(width * scale, height * scale));
    }
    if (cmd == "outer_size" || cmd == "outer_position") {
      GdkWindow* g = gtk_widget_get_window(w->window);
      GdkRectangle r{};
      if (g) gdk_window_get_frame_extents(g, &r);
      return ok(cmd == "outer_size" ? size_json(r.width * scale, r.height * scale) : point_json(r.x * scale, r.y * scale));
    }
    if (cmd == "inner_position") {
      GdkWindow* g = gtk_widget_get_window(w->window);
      int x = 0, y = 0;
      if (g) gdk_window_get_origin(g, &x, &y);
      return ok(point_json(x * scale, y * scale));
    }
    if (cmd == "is_fullscreen") return ok(has_state(*w, GDK_WINDOW_STATE_FULLSCREEN) ? "true" : "false");
    if (cmd == "is_minimized") return ok(has_state(*w, GDK_WINDOW_STATE_ICONIFIED) ? "true" : "false");
    if (cmd == "is_maximized") return ok(has_state(*w, GDK_WINDOW_STATE_MAXIMIZED) ? "true" : "false");
    if (cmd == "is_always_on_top") return ok(has_state(*w, GDK_WINDOW_STATE_ABOVE) ? "true" : "false");
    if (cmd == "is_focused") return ok(gtk_window_is_active(gw) ? "true" : "false");
    if (cmd == "is_decorated") return ok(gtk_window_get_decorated(gw) ? "true" : "false");
    if (cmd == "is_resizable" || cmd == "is_maximizable") return ok(gtk_window_get_resizable(gw) ? "true" : "false");
    if (cmd == "is_minimizable") return ok("true");
    if (cmd == "is_closable") return ok(gtk_window_get_deletable(gw) ? "true" : "false");
    if (cmd == "is_visible") return ok(gtk_widget_get_visible(w->window) ? "true" : "false");
    if (cmd == "is_enabled") return ok(gtk_widget_get_sensitive(w->window) ? "true" : "false");
    if (cmd == "title") {
      const char* t = gtk_window_get_title(gw);
      return ok(json::quote(t ? t : ""));
    }
    if (cmd == "theme") {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return ok(dark ? "\"dark\"" : "\"light\"");
    }
    if (cmd == "internal_toggle_maximize") {
      if (!gtk_window_get_resizable(gw)) return ok("null");
      if (has_state(*w, GDK_WINDOW_STATE_MAXIMIZED)) gtk_window_unmaximize(gw);
      else gtk_window_maximize(gw);
      return ok("null");
    }
    return unsupported();
  }

  if (plugin == "webview") {
    if (cmd == "get_all_webviews") {
      json::Writer wr;
      wr.begin_array();
      for (const auto& [label, w] : windows)
        wr.begin_object().member("label", label).member("windowLabel", label).end_object();
      wr.end_array();
      return ok(wr.take());
    }
    WindowRec* w = target();
    if (!w) return err("webview not found");
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    if (cmd == "webview_size") return ok(size_json(a.width * scale, a.height * scale));
    if (cmd == "webview_position") {
      int x = 0, y = 0;
      gtk_widget_translate_coordinates(GTK_WIDGET(w->view), w->window, 0, 0, &x, &y);
      return ok(point_json(x * scale, y * scale));
    }
    return unsupported();
  }

  unsupported();
}

}  // namespace vm::shell
