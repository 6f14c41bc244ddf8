// The desktop page in its real engine: the shell's own window (WebKitGTK) showing the
// embedded page, with a data source of N titles behind the page bridge. For each size:
// the first render of the wall (from the list's release to the first painted frame with
// tiles), a wheel step and a search key press sent through the X server (XTest) to the
// first changed pixels of the wall, and the in-page timings that the Chromium benchmark
// takes. The reference column is a style change sent by script to changed pixels: what
// the path from the web process to the window's pixels costs on this machine by itself. Then that benchmark runs on the same page in Chromium, so both engines are
// measured in the same run; the machine's load is printed beside the figures.
// Run inside a display and session bus:
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- build-bench/bench/ui/desktop_window_bench [sizes...]
// VELMARIN_BENCH_CSS adds a style sheet to the page (to weigh one rule against another).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/subprocess.h"
#include "library/catalog.h"
#include "main/app_main.h"
#include "main/main_window.h"
#include "shell/shell.h"

// Last: Xlib defines Status, Bool and None as macros.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string load_line() {
  auto r = vm::run_process({"uptime"});
  std::string s = r.ok() ? r->output : "uptime failed\n";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The page's list answers from here; one answer can be held back to time the first render.
class BenchSource : public vm::shell::CommandSink {
 public:
  void invoke(std::string name, std::string, Reply reply) override {
    if (name == "query_movies") {
      if (hold_next) {
        hold_next = false;
        held = std::move(reply);
        return;
      }
      reply(true, list);
      return;
    }
    if (name == "list_places") return reply(true, R"([{"id":1,"path":"/media/Films","name":"Films"}])");
    if (name == "server_url" || name == "server_local_url" || name == "cast_state") return reply(true, "null");
    if (name == "app_version") return reply(true, vm::json::quote("1.0.0"));
    reply(false, vm::json::quote("Command " + name + " not found"));
  }
  std::string list;
  bool hold_next = false;
  std::optional<Reply> held;
};

std::string movies_json(int n) {
  static const char* words[] = {"harbor", "night", "copper", "rain", "glass", "engine", "fjord", "lantern", "salt", "comet"};
  std::vector<vm::Movie> movies(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    vm::Movie& m = movies[static_cast<size_t>(i)];
    m.id = i + 1;
    m.title = std::string(words[i % 10]) + " " + words[(i * 7) % 10] + " " + std::to_string(i);
    // Appended in steps: "t" + std::to_string(i) trips a false -Wrestrict of GCC 12 at -O3.
    m.relative_path = "t";
    m.relative_path += std::to_string(i);
    m.relative_path += ".mkv";
    m.place_id = 1;
    m.path = "/media/Films/" + m.relative_path;
    m.duration = 3000 + (i % 500) * 7;
    m.added_at = 1700000000 + (static_cast<int64_t>(i) * 7919) % n;
    m.container = "mkv";
    m.video_codec = "h264";
    m.width = 1920;
    m.height = 1080;
  }
  return vm::serialize_movies(movies);
}

void pump_for(std::chrono::milliseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return done();
}

std::optional<std::string> js(vm::shell::Shell& app, const std::string& body) {
  std::optional<std::pair<bool, std::string>> out;
  app.evaluate_script(vm::kMainWindowLabel, body, [&](bool ok, std::string j) { out.emplace(ok, std::move(j)); });
  if (!pump_until([&] { return out.has_value(); }, std::chrono::seconds(120)) || !out->first) {
    std::fprintf(stderr, "script failed: %s\n%s\n", out ? out->second.c_str() : "timed out", body.c_str());
    return std::nullopt;
  }
  return out->second;
}

double js_number(vm::shell::Shell& app, const std::string& body) {
  auto r = js(app, body);
  auto v = r ? vm::json::parse(*r) : vm::Result<vm::json::Value>(vm::fail("no answer"));
  return v.ok() && v->is_number() ? v->get<double>() : -1;
}

void find_web_view(GtkWidget* w, gpointer out) {
  if (*static_cast<WebKitWebView**>(out)) return;
  if (WEBKIT_IS_WEB_VIEW(w)) *static_cast<WebKitWebView**>(out) = WEBKIT_WEB_VIEW(w);
  else if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), find_web_view, out);
}

// The window's X id and where the web view sits in it.
struct Target {
  Window window = 0;
  int view_x = 0, view_y = 0, width = 0, height = 0;
};

std::optional<Target> find_target() {
  WebKitWebView* view = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !view; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Velmarin") == 0) find_web_view(GTK_WIDGET(l->data), &view);
  g_list_free(tops);
  if (!view) return std::nullopt;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  Target t;
  t.window = gdk_x11_window_get_xid(gtk_widget_get_window(top));
  gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 0, 0, &t.view_x, &t.view_y);
  t.width = gtk_widget_get_allocated_width(GTK_WIDGET(view));
  t.height = gtk_widget_get_allocated_height(GTK_WIDGET(view));
  return t;
}

// Pixels of a band of the view, as one hash.
struct Pixels {
  Display* d;
  Target t;
  int top, bottom;  // view rows
  uint64_t hash() const {
    XImage* img = XGetImage(d, t.window, t.view_x, t.view_y + top, static_cast<unsigned>(t.width),
                            static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    if (!img) return 0;
    uint64_t h = 1469598103934665603ull;
    const size_t n = static_cast<size_t>(img->bytes_per_line) * static_cast<size_t>(img->height);
    const auto* p = reinterpret_cast<const unsigned char*>(img->data);
    for (size_t i = 0; i < n; i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, p + i, std::min<size_t>(8, n - i));
      h = (h ^ w) * 1099511628211ull;
    }
    XDestroyImage(img);
    return h;
  }
};

// From `act` to the first changed pixels of the band, then waits until they hold still.
double to_changed_pixels(const Pixels& px, const std::function<void()>& act) {
  const uint64_t before = px.hash();
  const auto t0 = Clock::now();
  act();
  double took = -1;
  uint64_t last = before;
  pump_until([&] {
    last = px.hash();
    if (last == before) return false;
    took = ms_since(t0);
    return true;
  }, std::chrono::seconds(5));
  // Settled: no change for 200 ms (an animated scroll goes on after its first frame).
  auto still_since = Clock::now();
  pump_until([&] {
    const uint64_t now = px.hash();
    if (now != last) {
      last = now;
      still_since = Clock::now();
    }
    return Clock::now() - still_since > std::chrono::milliseconds(200);
  }, std::chrono::seconds(10));
  return took;
}

struct Stats {
  double median = -1, p90 = -1;
};
Stats stats(std::vector<double> xs) {
  xs.erase(std::remove_if(xs.begin(), xs.end(), [](double x) { return x < 0; }), xs.end());
  if (xs.empty()) return {};
  std::sort(xs.begin(), xs.end());
  return {xs[xs.size() / 2], xs[std::min(xs.size() - 1, xs.size() * 9 / 10)]};
}

std::string fmt(Stats s) {
  char buf[64];
  if (s.median < 0) return "failed";
  std::snprintf(buf, sizeof buf, "%.1f / %.1f", s.median, s.p90);
  return buf;
}

// The in-page figures, the same scripts as the Chromium benchmark's.
const char* kPageScroll =
    "const t0 = performance.now(); window.scrollBy(0, 300);"
    "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))); return performance.now() - t0;";
const char* kPageSearch =
    "const input = document.querySelector('.search input'); const t0 = performance.now();"
    "input.value = TEXT; input.dispatchEvent(new InputEvent('input', { bubbles: true }));"
    "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))); const t = performance.now() - t0;"
    "input.value = ''; input.dispatchEvent(new InputEvent('input', { bubbles: true }));"
    "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))); return t;";

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i)
    if (int n = std::atoi(argv[i]); n > 0) sizes.push_back(n);
  if (sizes.empty()) sizes = {1000, 10000};
  const int runs = 15;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs an X display and a session bus: run under xvfb-run -a dbus-run-session --\n");
    return 2;
  }
  // The web engine's caches and data go to a directory of the run's own.
  std::string home = (std::filesystem::temp_directory_path() / "velmarin-window-bench-XXXXXX").string();
  if (!mkdtemp(home.data())) return 2;
  for (const char* d : {"/.config", "/.local/share", "/.cache"}) std::filesystem::create_directories(home + d);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{home};

  auto source = std::make_shared<BenchSource>();
  vm::shell::Builder b;
  b.invoke_handler(source);
  auto ctx = vm::shell::generated_context(vm::shell_page_assets());
  if (!ctx.ok()) {
    std::fprintf(stderr, "%s\n", ctx.error().chain().c_str());
    return 1;
  }
  auto built = b.build(std::move(ctx).value(), {"velmarin"});
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error().chain().c_str());
    return 1;
  }
  vm::shell::Shell& app = **built;
  if (auto s = app.start([](vm::shell::Shell&, vm::shell::RunEvent& e) { e.prevented = true; }); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().chain().c_str());
    return 1;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  const char* extra_css = std::getenv("VELMARIN_BENCH_CSS");

  std::printf("load before: %s\n", load_line().c_str());
  std::printf("WebKitGTK %u.%u.%u, the shell's main window 1280x800; %d runs each; figures: median / p90 (ms)\n",
              webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(), runs);
  if (extra_css) std::printf("extra style: %s\n", extra_css);
  std::printf("%7s  %18s  %24s  %24s  %24s  %20s  %20s\n", "titles", "first render", "reference: style → pixels", "wheel step → pixels",
              "search key → pixels", "in-page scroll step", "in-page search");
  std::fflush(stdout);

  bool window_made = false;
  for (int n : sizes) {
    source->list = movies_json(n);
    source->hold_next = true;
    source->held.reset();
    if (!window_made) {
      if (auto s = app.create_window(vm::main_window_options()); !s.ok()) {
        std::fprintf(stderr, "%s\n", s.error().chain().c_str());
        return 1;
      }
      window_made = true;
    } else {
      js(app, "setTimeout(() => location.reload(), 0); return true;");
    }
    if (!pump_until([&] { return source->held.has_value(); }, std::chrono::seconds(120))) {
      std::fprintf(stderr, "the page never asked for the list\n");
      return 1;
    }
    pump_for(std::chrono::milliseconds(300));
    if (extra_css) {
      js(app, "const s = document.createElement('style'); s.textContent = " + vm::json::quote(extra_css) +
                  "; document.head.append(s); return true;");
    }
    // First render: the list is released once the page has noted the time.
    js(app,
       "window.__painted = null; new MutationObserver((_, o) => { if (!document.querySelector('.wall .poster')) return;"
       "o.disconnect(); requestAnimationFrame(() => setTimeout(() => (window.__painted = performance.now()), 0)); })"
       ".observe(document, { childList: true, subtree: true }); window.__released = performance.now(); return true;");
    (*source->held)(true, source->list);
    source->held.reset();
    pump_until([&] { return js_number(app, "return window.__painted ?? -1;") >= 0; }, std::chrono::seconds(120));
    const double first = js_number(app, "return window.__painted - window.__released;");
    pump_for(std::chrono::milliseconds(1000));

    auto target = find_target();
    const double wall_top = js_number(app, "return document.querySelector('.wall').getBoundingClientRect().top;");
    if (!target || wall_top < 0) {
      std::fprintf(stderr, "no window or wall\n");
      return 1;
    }
    XSetInputFocus(d, target->window, RevertToParent, CurrentTime);
    // A band across the wall: every step changes it, and a small one keeps the sampling cheap.
    const int band_top = static_cast<int>(wall_top) + 40;
    Pixels px{d, *target, band_top, std::min(target->height - 8, band_top + 240)};
    int root_x = 0, root_y = 0;
    Window child = 0;
    XTranslateCoordinates(d, target->window, DefaultRootWindow(d), target->view_x, target->view_y, &root_x, &root_y, &child);

    // Reference: a change of the wall's colour sent by script, to changed pixels: what the
    // pipeline from a message to the web process to the window's pixels costs by itself.
    std::vector<double> reference;
    for (int i = 0; i < runs; ++i) {
      reference.push_back(to_changed_pixels(px, [&] {
        app.evaluate_script(vm::kMainWindowLabel,
                            "document.querySelector('.wall').style.opacity = " + std::string(i % 2 ? "''" : "'0.9'") + "; return 1;",
                            [](bool, std::string) {});
      }));
    }

    // Wheel steps down the wall, the pointer over it.
    XTestFakeMotionEvent(d, -1, root_x + target->width / 2, root_y + target->height / 2, CurrentTime);
    XFlush(d);
    pump_for(std::chrono::milliseconds(300));
    std::vector<double> wheel;
    for (int i = 0; i < runs; ++i) {
      wheel.push_back(to_changed_pixels(px, [&] {
        XTestFakeButtonEvent(d, 5, True, CurrentTime);
        XTestFakeButtonEvent(d, 5, False, CurrentTime);
        XFlush(d);
      }));
    }

    // Key presses in the search field: a letter narrows the wall, Backspace widens it again.
    js(app, "window.scrollTo(0, 0); return true;");
    pump_for(std::chrono::milliseconds(500));
    const auto at = js(app,
                       "const r = document.querySelector('.search input').getBoundingClientRect();"
                       "return [Math.round(r.x + 10), Math.round(r.y + r.height / 2)];");
    auto point = at ? vm::json::parse(*at) : vm::Result<vm::json::Value>(vm::fail("no field"));
    if (!point.ok() || !point->is_array() || point->size() != 2) return 1;
    XTestFakeMotionEvent(d, -1, root_x + (*point)[0].get<int>(), root_y + (*point)[1].get<int>(), CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    pump_for(std::chrono::milliseconds(300));
    std::vector<double> keys;
    const KeySym letters[] = {XK_h, XK_n, XK_c, XK_r, XK_g, XK_e, XK_f, XK_l};
    const KeyCode backspace = XKeysymToKeycode(d, XK_BackSpace);
    for (int i = 0; i < runs; ++i) {
      const KeyCode key = i % 2 == 0 ? XKeysymToKeycode(d, letters[(i / 2) % 8]) : backspace;
      keys.push_back(to_changed_pixels(px, [&] {
        XTestFakeKeyEvent(d, key, True, CurrentTime);
        XTestFakeKeyEvent(d, key, False, CurrentTime);
        XFlush(d);
      }));
    }
    js(app, "const i = document.querySelector('.search input'); i.value = ''; i.dispatchEvent(new InputEvent('input', { bubbles: true })); return true;");
    pump_for(std::chrono::milliseconds(300));

    std::vector<double> page_scroll, page_search;
    for (int i = 0; i < runs; ++i) page_scroll.push_back(js_number(app, kPageScroll));
    js(app, "window.scrollTo(0, 0); return true;");
    const char* texts[] = {"h", "ha", "ni", "c", "ra", "co", "gl", "e", "sa"};
    for (int i = 0; i < runs; ++i) {
      std::string body = kPageSearch;
      body.replace(body.find("TEXT"), 4, vm::json::quote(texts[i % 9]));
      page_search.push_back(js_number(app, body));
    }
    char first_text[32];
    std::snprintf(first_text, sizeof first_text, "%.1f", first);
    std::printf("%7d  %18s  %24s  %24s  %24s  %20s  %20s   | %s\n", n, first_text, fmt(stats(reference)).c_str(), fmt(stats(wheel)).c_str(),
                fmt(stats(keys)).c_str(), fmt(stats(page_scroll)).c_str(), fmt(stats(page_search)).c_str(),
                load_line().c_str());
    std::fflush(stdout);
  }
  XCloseDisplay(d);

  // The same page in Chromium, in the same run.
#ifdef VELMARIN_UI_DIST_DIR
  std::printf("\nChromium, the same page from the same build (bench/ui/desktop-bench.mjs):\n");
  std::fflush(stdout);
  std::vector<std::string> cmd = {"env", "VELMARIN_UI_DIST=" VELMARIN_UI_DIST_DIR, "node",
                                  VELMARIN_SOURCE_DIR "/bench/ui/desktop-bench.mjs"};
  for (int n : sizes) cmd.push_back(std::to_string(n));
  auto r = vm::run_process(cmd, {std::chrono::seconds(1800)});
  std::printf("%s", r.ok() ? r->output.c_str() : r.error().chain().c_str());
#endif
  std::printf("load after: %s\n", load_line().c_str());
  std::fflush(stdout);
  // The shell is not torn down: its web processes end with this process. _Exit skips
  // destructors, so the private home goes here.
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::_Exit(0);
}
