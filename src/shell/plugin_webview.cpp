// plugin:webview: the one webview of each window, labelled as its window.
#include "core/json_writer.h"
#include "shell/plugin_call.h"

namespace vm::shell {
namespace {

void get_all_webviews(const Call& c) {
  json::Writer wr;
  wr.begin_array();
  for (const auto& [label, w] : c.impl.windows)
    wr.begin_object().member("label", label).member("windowLabel", label).end_object();
  wr.end_array();
  c.ok(wr.take());
}

// The flag picks position or size at compile time. GTK measures in logical pixels, so both are
// multiplied by the scale: a view 24 below the window's top at scale 2 is reported at y 48.
template <bool position>
void webview_geometry(const Call& c) {
  WindowRec* w = c.target();
  if (!w) return c.err("webview not found");
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
  if (position) {
    // The zeros matter: GTK leaves x and y untouched when the widgets are not realized yet, and
    // the answer is then 0, 0.
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(w->view), w->window, 0, 0, &x, &y);
    return c.ok(point_json(x * scale, y * scale));
  }
  GtkAllocation a{};
  gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
  c.ok(size_json(a.width * scale, a.height * scale));
}

constexpr PluginCommand kWebviewCommands[] = {
    {"get_all_webviews", get_all_webviews},
    {"webview_size", webview_geometry<false>},
    {"webview_position", webview_geometry<true>},
};

}  // namespace

std::span<const PluginCommand> webview_plugin_commands() { return kWebviewCommands; }

}  // namespace vm::shell
