// The desktop page in its real engine: the shell's own window (WebKitGTK) showing the
// embedded page, with a data source of N titles behind the page bridge. For each size:
// the first render of the wall (from the list's release to the first painted frame with
// tiles), a wheel step and a search key press sent through the X server (XTest) to the
// first changed pixels of the wall, and the in-page timings that the Chromium benchmark
// takes. The reference column is a style change sent by script to changed pixels: what
// the path from the web process to the window's pixels costs on this machine by itself. Then that benchmark runs on the same page in Chromium, so both engines are
// measured in the same run; the machine's load is printed beside the figures.
// A second table takes the same walls with a 1280x720 JPEG cover on every title (as the
// cover backfill makes them): wheel steps and search keys with the covers against the
// images hidden, in turn, and their ratio; after a jump, the time until every tile on
// screen shows its cover (first visit, when the shell makes the tile renditions, and
// again); an arrow key on a focused tile to the moved outline; the web process's size.
// A third table takes the wall while the cover backfill announces titles every 300 ms: the
// longest frame and the longest task on the page.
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
  void invoke(std::string name, std::string args, Reply reply) override {
    if (name == "query_movies") {
      ++list_reads;
      if (hold_next) {
        hold_next = false;
        held = std::move(reply);
        return;
      }
      reply(true, list);
      return;
    }
    if (name == "query_movie") {
      ++movie_reads;
      auto a = vm::json::parse(args);
      const vm::json::Value* id = a.ok() ? vm::json::member(*a, "id") : nullptr;
      if (!id || !id->is_number_integer() || !one_movie) return reply(true, "null");
      return reply(true, one_movie(id->get<int>()));
    }
    if (name == "list_places") return reply(true, R"([{"id":1,"path":"/media/Films","name":"Films"}])");
    if (name == "server_url" || name == "server_local_url" || name == "cast_state") return reply(true, "null");
    if (name == "app_version") return reply(true, vm::json::quote("1.0.0"));
    reply(false, vm::json::quote("Command " + name + " not found"));
  }
  std::string list;
  bool hold_next = false;
  std::optional<Reply> held;
  // The record `query_movie` answers for an id, when set.
  std::function<std::string(int)> one_movie;
  int list_reads = 0, movie_reads = 0;
};

// Title i (id i + 1) of a library of n; `cover_dir` set: it has a cover there ("{id}.jpg").
vm::Movie bench_movie(int i, int n, const std::string& cover_dir) {
  static const char* words[] = {"harbor", "night", "copper", "rain", "glass", "engine", "fjord", "lantern", "salt", "comet"};
  vm::Movie m;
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
  if (!cover_dir.empty()) m.cover = cover_dir + "/" + std::to_string(m.id) + ".jpg";
  return m;
}

// `cover_dir` set: every title has a cover there ("{id}.jpg"), as after the backfill.
std::string movies_json(int n, const std::string& cover_dir = {}) {
  std::vector<vm::Movie> movies;
  movies.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) movies.push_back(bench_movie(i, n, cover_dir));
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

// Covers as the backfill writes them: 1280x720 JPEG frames at -q:v 3. A set of distinct
// frames is made once and linked as "{id}.jpg" for every title, so each title has a URL
// (and a rendition) of its own.
constexpr int kDistinctCovers = 48;
bool make_covers(const std::string& dir, int n) {
  const std::string base = dir + "/frames";
  std::filesystem::create_directories(base);
  if (!std::filesystem::exists(base + "/f001.jpg")) {
    auto r = vm::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=1", "-f", "lavfi",
                              "-i", "mandelbrot=size=1280x720:rate=1", "-filter_complex", "[0][1]blend=all_mode=overlay",
                              "-frames:v", std::to_string(kDistinctCovers), "-q:v", "3", base + "/f%03d.jpg"},
                             {std::chrono::seconds(300)});
    if (!r.ok() || r->exit_code != 0 || !std::filesystem::exists(base + "/f001.jpg")) {
      std::fprintf(stderr, "ffmpeg made no covers: %s\n", r.ok() ? r->output.c_str() : r.error().chain().c_str());
      return false;
    }
  }
  for (int id = 1; id <= n; ++id) {
    const std::string link = dir + "/" + std::to_string(id) + ".jpg";
    if (std::filesystem::exists(link)) continue;
    char frame[32];
    std::snprintf(frame, sizeof frame, "/f%03d.jpg", (id - 1) % kDistinctCovers + 1);
    std::error_code ec;
    std::filesystem::create_hard_link(base + frame, link, ec);
    if (ec) std::filesystem::copy_file(base + frame, link, ec);
    if (ec) return false;
  }
  return true;
}

// The resident size of the web processes this process started, in MB.
double web_process_mb() {
  double kb = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    FILE* f = std::fopen((e.path() / "status").c_str(), "r");
    if (!f) continue;
    char line[256];
    std::string name;
    long ppid = -1, rss = 0;
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "Name:", 5) == 0) name = line + 5;
      else if (std::strncmp(line, "PPid:", 5) == 0) ppid = std::atol(line + 5);
      else if (std::strncmp(line, "VmRSS:", 6) == 0) rss = std::atol(line + 6);
    }
    std::fclose(f);
    if (ppid == static_cast<long>(getpid()) && name.find("WebKitWebProces") != std::string::npos) kb += static_cast<double>(rss);
  }
  return kb / 1024;
}

const char* kHideCovers =
    "let s = document.getElementById('bench-hide'); if (!s) { s = document.createElement('style'); s.id = 'bench-hide';"
    "s.textContent = '.poster-img { display: none !important; }'; document.head.append(s); } return true;";
const char* kShowCovers = "document.getElementById('bench-hide')?.remove(); return true;";
// After a jump to Y: the time until every tile on screen shows its cover (its image decoded
// and the title placeholder gone), read on the next frame.
const char* kJumpToCovers =
    "window.scrollTo(0, Y); const t0 = performance.now();"
    "const onScreen = () => [...document.querySelectorAll('.wall .poster')].filter((p) => {"
    "  const r = p.getBoundingClientRect(); return r.bottom > 60 && r.top < innerHeight; });"
    "for (;;) { await new Promise((r) => requestAnimationFrame(() => r()));"
    "  const tiles = onScreen(); if (tiles.length > 0 && tiles.every((p) => p.querySelector('.poster-img.shown'))) break;"
    "  if (performance.now() - t0 > 20000) return -1; }"
    "return performance.now() - t0;";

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
  if (sizes.empty()) sizes = {2000, 10000};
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

  const std::string cover_dir = app.app_data_dir() + "/cover";
  std::vector<std::string> cover_rows;
  bool window_made = false;
  for (int n : sizes) {
    if (!make_covers(cover_dir, n)) return 1;
    source->list = movies_json(n, cover_dir);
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
    // The first table is the wall without images; the covers come in the second.
    js(app, kHideCovers);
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
    const std::string plain_load = load_line();

    // The same wall with its covers against the images hidden, in blocks taken in turn
    // (hidden, covers, hidden, covers) so that a change of the machine's load falls on both.
    js(app, "window.scrollTo(0, 0); return true;");
    pump_for(std::chrono::milliseconds(300));
    XTestFakeMotionEvent(d, -1, root_x + target->width / 2, root_y + target->height / 2, CurrentTime);
    XFlush(d);
    std::vector<double> wheel_hidden, wheel_covers, keys_hidden, keys_covers;
    for (int block = 0; block < 4; ++block) {
      const bool covers = block % 2 == 1;
      js(app, covers ? kShowCovers : kHideCovers);
      pump_for(std::chrono::milliseconds(400));
      auto& out = covers ? wheel_covers : wheel_hidden;
      for (int i = 0; i < runs; ++i) {
        out.push_back(to_changed_pixels(px, [&] {
          XTestFakeButtonEvent(d, 5, True, CurrentTime);
          XTestFakeButtonEvent(d, 5, False, CurrentTime);
          XFlush(d);
        }));
      }
    }
    // Search letters bring other titles, and so other covers, onto the screen.
    js(app, "window.scrollTo(0, 0); return true;");
    pump_for(std::chrono::milliseconds(300));
    XTestFakeMotionEvent(d, -1, root_x + (*point)[0].get<int>(), root_y + (*point)[1].get<int>(), CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    for (int block = 0; block < 4; ++block) {
      const bool covers = block % 2 == 1;
      js(app, covers ? kShowCovers : kHideCovers);
      pump_for(std::chrono::milliseconds(400));
      auto& out = covers ? keys_covers : keys_hidden;
      for (int i = 0; i < runs; ++i) {
        const KeyCode key = i % 2 == 0 ? XKeysymToKeycode(d, letters[(block * runs + i) / 2 % 8]) : backspace;
        out.push_back(to_changed_pixels(px, [&] {
          XTestFakeKeyEvent(d, key, True, CurrentTime);
          XTestFakeKeyEvent(d, key, False, CurrentTime);
          XFlush(d);
        }));
      }
    }
    js(app, "const i = document.querySelector('.search input'); i.value = ''; i.dispatchEvent(new InputEvent('input', { bubbles: true })); return true;");
    js(app, kShowCovers);
    pump_for(std::chrono::milliseconds(300));

    // Jumps through the wall: first visits (the renditions are made), then the same places again.
    const double wall_height = js_number(app, "return document.documentElement.scrollHeight - innerHeight;");
    std::vector<double> jump_first, jump_again;
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < runs; ++i) {
        const double y = wall_height * ((i * 7 + 3) % runs + 0.5) / runs;
        std::string body = kJumpToCovers;
        body.replace(body.find("Y"), 1, std::to_string(static_cast<long>(y)));
        (pass == 0 ? jump_first : jump_again).push_back(js_number(app, body));
      }
    }
    const double rss = web_process_mb();

    // An arrow key on a focused tile, through the X server, to the moved focus outline.
    js(app, "window.scrollTo(0, 0); document.querySelector('.wall .poster').focus(); "
            "document.documentElement.classList.add('keyboard-focus'); return true;");
    pump_for(std::chrono::milliseconds(300));
    std::vector<double> arrows;
    for (int i = 0; i < runs; ++i) {
      const KeyCode key = XKeysymToKeycode(d, i % 4 == 3 ? XK_Up : i % 4 == 2 ? XK_Down : XK_Right);
      arrows.push_back(to_changed_pixels(px, [&] {
        XTestFakeKeyEvent(d, key, True, CurrentTime);
        XTestFakeKeyEvent(d, key, False, CurrentTime);
        XFlush(d);
      }));
    }
    const Stats wc = stats(wheel_covers), wh = stats(wheel_hidden), kc = stats(keys_covers), kh = stats(keys_hidden);
    const Stats jf = stats(jump_first), ja = stats(jump_again);
    auto max_of = [](std::vector<double> xs) { return xs.empty() ? -1.0 : *std::max_element(xs.begin(), xs.end()); };
    char row[512];
    std::snprintf(row, sizeof row, "%7d  %24s  %24s  %6.2fx  %24s  %24s  %6.2fx  %9.0f / %6.0f  %9.0f / %6.0f  %18s  %6.0f MB   | %s", n,
                  fmt(wc).c_str(), fmt(wh).c_str(), wh.median > 0 ? wc.median / wh.median : -1, fmt(kc).c_str(), fmt(kh).c_str(),
                  kh.median > 0 ? kc.median / kh.median : -1, jf.median, max_of(jump_first), ja.median, max_of(jump_again),
                  fmt(stats(arrows)).c_str(), rss, load_line().c_str());
    cover_rows.push_back(row);
    std::printf("%7d  %18s  %24s  %24s  %24s  %20s  %20s   | %s\n", n, first_text, fmt(stats(reference)).c_str(), fmt(stats(wheel)).c_str(),
                fmt(stats(keys)).c_str(), fmt(stats(page_scroll)).c_str(), fmt(stats(page_search)).c_str(),
                load_line().c_str());
    std::fflush(stdout);
  }
  std::printf("\nThe same walls with a 1280x720 JPEG cover on every title (the tiles show the shell's rendition);\n"
              "scroll and search against the images hidden, blocks taken in turn; jump: until every tile on\n"
              "screen shows its cover, first visit (renditions made) / again, median / max (ms)\n");
  std::printf("%7s  %24s  %24s  %7s  %24s  %24s  %7s  %18s  %18s  %18s  %9s\n", "titles", "wheel step, covers", "wheel step, hidden",
              "ratio", "search key, covers", "search key, hidden", "ratio", "jump, first visit", "jump, again", "arrow key → pixels",
              "web proc");
  for (const std::string& r : cover_rows) std::printf("%s\n", r.c_str());
  std::fflush(stdout);

  // While the backfill makes covers: every 300 ms the next four titles from the top of the
  // wall are announced (the window event, and its copy as the event stream brings it), and
  // the page reads them. The longest frame (gap between animation frames) and the longest
  // task (gap of a zero-delay timer chain) over 15 s, against 5 s of the same wall without
  // announcements; the list and title reads the page made meanwhile.
  std::printf("\nThe backfill announcing covers every 300 ms (4 titles each, each announcement twice), 15 s;\n"
              "reference: the same wall for 5 s without announcements. Longest frame / longest task (ms)\n");
  std::printf("%7s  %22s  %22s  %10s  %11s  %13s\n", "titles", "reference", "announcing", "list reads", "title reads", "covers shown");
  std::fflush(stdout);
  constexpr const char* kMonitor =
      "const m = { frame: 0, task: 0, on: true }; window.__monitor = m; let f = performance.now();"
      "const frame = () => { const t = performance.now(); m.frame = Math.max(m.frame, t - f); f = t; if (m.on) requestAnimationFrame(frame); };"
      "requestAnimationFrame(frame); let b = performance.now();"
      "const beat = () => { const t = performance.now(); m.task = Math.max(m.task, t - b); b = t; if (m.on) setTimeout(beat, 0); };"
      "setTimeout(beat, 0); return true;";
  constexpr const char* kMonitorStop = "const m = window.__monitor; m.on = false; return [m.frame, m.task];";
  auto monitored = [&](const std::function<void()>& during) -> std::pair<double, double> {
    js(app, kMonitor);
    during();
    auto r = js(app, kMonitorStop);
    auto v = r ? vm::json::parse(*r) : vm::Result<vm::json::Value>(vm::fail("no answer"));
    if (!v.ok() || !v->is_array() || v->size() != 2) return {-1, -1};
    return {(*v)[0].get<double>(), (*v)[1].get<double>()};
  };
  for (int n : sizes) {
    source->list = movies_json(n);
    source->one_movie = [n, cover_dir](int id) {
      return id >= 1 && id <= n ? vm::serialize_movie(bench_movie(id - 1, n, cover_dir)) : std::string("null");
    };
    js(app, "setTimeout(() => location.reload(), 0); return true;");
    pump_for(std::chrono::milliseconds(500));
    if (!pump_until([&] { return js_number(app, "return document.querySelectorAll('.wall .poster').length;") > 0; },
                    std::chrono::seconds(120))) {
      std::fprintf(stderr, "the wall never came\n");
      return 1;
    }
    pump_for(std::chrono::milliseconds(1500));
    // The wall's order: newest first, ties by id.
    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    std::stable_sort(order.begin(), order.end(), [n](int a, int b) {
      return (static_cast<int64_t>(a) * 7919) % n > (static_cast<int64_t>(b) * 7919) % n;
    });
    const auto reference = monitored([&] { pump_for(std::chrono::seconds(5)); });
    const int lists_before = source->list_reads, titles_before = source->movie_reads;
    const auto announcing = monitored([&] {
      size_t next = 0;
      for (int k = 0; k < 50; ++k) {
        vm::json::Writer w;
        w.begin_object().key("added").begin_array().end_array().key("removed").begin_array().end_array().key("updated").begin_array();
        for (int j = 0; j < 4 && next < order.size(); ++j) w.value(static_cast<int64_t>(order[next++] + 1));
        w.end_array().end_object();
        app.emit("library:refresh", w.str());
        app.emit("library:refresh", w.str());
        pump_for(std::chrono::milliseconds(300));
      }
    });
    pump_for(std::chrono::milliseconds(500));
    const double shown = js_number(app, "return document.querySelectorAll('.wall .poster-img.shown').length;");
    char ref[48], with[48];
    std::snprintf(ref, sizeof ref, "%.1f / %.1f", reference.first, reference.second);
    std::snprintf(with, sizeof with, "%.1f / %.1f", announcing.first, announcing.second);
    std::printf("%7d  %22s  %22s  %10d  %11d  %13.0f   | %s\n", n, ref, with, source->list_reads - lists_before,
                source->movie_reads - titles_before, shown, load_line().c_str());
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
