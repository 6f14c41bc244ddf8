/*
 * Starts a private X server and D-Bus daemon on first use and offers helpers for driving GTK from
 * a test. Start-up runs in a fixed order: the tools are looked up, the server is started and its
 * display number read from its log, then the bus is started and its socket awaited. A failing step
 * records a reason and ends the start, and later calls get that same result without a new attempt.
 * The environment variables are set along the way, so the session has to be asked for before GTK
 * opens its display.
 */
#include "gui_session.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/subprocess.h"
#include "core/text.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::test {
namespace {

// With an error set, the later fields may be unfilled: a failed bus start, for instance, leaves a
// running server and a display name beside the error.
struct Session {
  std::optional<std::string> error;
  std::string display;
  ChildProcess xvfb;
  ChildProcess bus;
};

Session* start() {
  // Leaked on purpose: the servers live as long as the test process.
  auto* s = new Session;
  if (!find_executable("Xvfb")) {
    s->error = "needs Xvfb";
    return s;
  }
  if (!find_executable("dbus-daemon")) {
    s->error = "needs dbus-daemon";
    return s;
  }
  // A directory that outlives the per-test roots, which are removed after each test.
  std::string tmpl = std::string(getenv("VELMARIN_TEST_TMP_BASE") ? getenv("VELMARIN_TEST_TMP_BASE") : "/tmp") +
                     "/velmarin-gui-XXXXXX";
  // mkdtemp replaces the X characters in the string itself, so the path is valid only after this
  // call.
  if (!mkdtemp(tmpl.data())) {
    s->error = "cannot make the session directory";
    return s;
  }
  std::string dir = tmpl;
  std::string xlog = dir + "/xvfb.log";
  // The server picks a free display number itself and writes it to descriptor 1, which ends up in
  // the log read below. With -noreset it does not reset when its last client leaves, as happens
  // between tests.
  Result<ChildProcess> x = ChildProcess::spawn(
      {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, {.log_path = xlog});
  if (!x.ok()) {
    s->error = "Xvfb: " + x.error().outer();
    return s;
  }
  s->xvfb = std::move(x).value();
  std::string number;
  // -displayfd writes the display number as a line of its own.
  wait_until(
      [&] {
        std::string log = read_file(xlog);
        size_t pos = 0;
        while (pos < log.size()) {
          size_t nl = log.find('\n', pos);
          // A line without its end may be half written: "1" could still become "12". It is left
          // for the next poll, which reads the log afresh.
          if (nl == std::string::npos) break;
          std::string line = log.substr(pos, nl - pos);
          pos = nl + 1;
          // Only a line made up of digits is the number; other messages in the log are passed
          // over.
          if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            number = line;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(15));
  if (number.empty()) {
    s->error = "Xvfb did not report a display";
    return s;
  }
  s->display = ":" + number;
  setenv("DISPLAY", s->display.c_str(), 1);
  std::string socket = dir + "/bus";
  Result<ChildProcess> b = ChildProcess::spawn(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket}, {.log_path = dir + "/bus.log"});
  if (!b.ok()) {
    s->error = "dbus-daemon: " + b.error().outer();
    return s;
  }
  s->bus = std::move(b).value();
  // The daemon creates the socket file when it starts listening, so connecting earlier would fail.
  if (!wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10))) {
    s->error = "dbus-daemon did not start";
    return s;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  // The accessibility bus would be started on our private bus for nothing.
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  return s;
}

Session& session() {
  // The static is initialised once even when threads race for it.
  static Session* s = start();
  return *s;
}

}  // namespace

std::optional<std::string> gui_session_unavailable() { return session().error; }
const std::string& gui_display() { return session().display; }

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of zero. A slow callback can overrun the deadline, since time is checked only between
  // iterations.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block, so the condition and deadline keep being checked; the short
    // sleep happens only when nothing was dispatched.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

namespace {

void find_web_view(GtkWidget* w, gpointer out) {
  // The walk over a container's children cannot be broken off, so once a view is found the
  // remaining calls return here and the first one wins.
  if (*static_cast<WebKitWebView**>(out)) return;
  if (WEBKIT_IS_WEB_VIEW(w)) *static_cast<WebKitWebView**>(out) = WEBKIT_WEB_VIEW(w);
  else if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), find_web_view, out);
}

}  // namespace

WebKitWebView* main_web_view() {
  WebKitWebView* view = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !view; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Velmarin") == 0) find_web_view(GTK_WIDGET(l->data), &view);
  // Only the list belongs to the caller, not the windows in it; the view returned is likewise
  // borrowed.
  g_list_free(tops);
  return view;
}

}  // namespace vm::test
