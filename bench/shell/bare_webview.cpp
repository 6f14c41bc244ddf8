// The start-up benchmark's reference: the least a program of this kind does before its
// first paint. A GTK window of the main window's size holding one WebKitGTK view that
// loads a trivial page, timed the way the program is: the monotonic time of the view's
// first draw after the page loaded, written to the file $VELMARIN_STARTUP_TRACE names.
// Without a GPU render node it composites on the processor, as the program does there.
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body style=\"background:#0c0e14;color:#eee\"><p>bare window</p></body></html>";

bool load_finished = false;

bool have_gpu_render_node() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().starts_with("renderD") && ::access(e.path().c_str(), R_OK | W_OK) == 0)
      return true;
  return false;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) load_finished = true;
}

gboolean on_draw(GtkWidget*, cairo_t*, gpointer) {
  static bool done = false;
  const char* path = std::getenv("VELMARIN_STARTUP_TRACE");
  if (done || !load_finished || !path || !*path) return FALSE;
  done = true;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::string line =
      std::to_string(static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000) + "\n";
  if (FILE* f = std::fopen(path, "w")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* view = webkit_web_view_new();
  if (!have_gpu_render_node())
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "draw", G_CALLBACK(on_draw), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "file:///");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
