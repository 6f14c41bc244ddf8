// Drag and drop over a window's view, handed to its page as events.
#include "core/json_writer.h"
#include "shell/path_commands.h"
#include "shell/shell_impl.h"

namespace vm::shell {
namespace {

// Every drag-and-drop step reaches the window's page as one event:
// {type: "enter"|"over"|"drop"|"leave", paths, position: {x, y}}.
constexpr const char* kDragDropEvent = "webview:drag-drop";

std::string drag_payload(std::string_view type, const std::vector<std::string>& paths, int x, int y) {
  json::Writer wr;
  wr.begin_object().member("type", type).key("paths").begin_array();
  for (const std::string& p : paths) wr.value(p);
  wr.end_array().key("position").begin_object().member("x", x).member("y", y).end_object().end_object();
  return wr.take();
}

struct DragState {
  bool inside = false;
};

DragState* drag_state(WindowRec& w) {
  return static_cast<DragState*>(g_object_get_data(G_OBJECT(w.view), "vm-drag"));
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  DragState* st = drag_state(*w);
  if (st && !st->inside) {
    st->inside = true;
    (void)w->impl->self->emit_to(w->label, kDragDropEvent, drag_payload("enter", {}, x, y));
  }
  (void)w->impl->self->emit_to(w->label, kDragDropEvent, drag_payload("over", {}, x, y));
  return FALSE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (DragState* st = drag_state(*w)) st->inside = false;
  (void)w->impl->self->emit_to(w->label, kDragDropEvent, drag_payload("leave", {}, 0, 0));
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto* w = static_cast<WindowRec*>(user);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::string> list;
  for (gchar** u = uris; *u; ++u) list.emplace_back(*u);
  // The page makes a place of what is dropped, so only folders are handed over: a drop of
  // files alone reaches the page as no drop, and the page asks for a folder instead.
  std::vector<std::string> paths = dropped_folders(file_paths_from_uris(list));
  g_strfreev(uris);
  if (!paths.empty()) (void)w->impl->self->emit_to(w->label, kDragDropEvent, drag_payload("drop", paths, x, y));
}

}  // namespace

void connect_drag_and_drop(WindowRec& w) {
  g_object_set_data_full(G_OBJECT(w.view), "vm-drag", new DragState, [](gpointer p) { delete static_cast<DragState*>(p); });
  g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(w.view, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
}

}  // namespace vm::shell
