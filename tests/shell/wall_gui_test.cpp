// The desktop page's library wall in the real window (WebKitGTK under Xvfb): the window's
// first frames before the page paints, and a wall of titles with real 1280x720 JPEG covers
// scrolled against the same wall with its images hidden.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/subprocess.h"
#include "gui_session.h"
#include "main/page_app.h"
#include "library/catalog.h"
#include "main/app_main.h"
#include "main/main_window.h"
#include "shell/shell.h"
#include "support/test_env.h"

// Last: Xlib defines Status, Bool and None as macros.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace vm {
namespace {

using Clock = std::chrono::steady_clock;
using test::main_web_view;
using test::pump_until;

constexpr int kTitles = 300;

// The page's commands: one place and a list of titles, each with a cover in the app's
// cover directory, as after the backfill.
struct WallSource : shell::CommandSink {
  void invoke(std::string name, std::string, Reply reply) override {
    if (name == "query_movies") return reply(true, list);
    if (name == "list_places") return reply(true, R"([{"id":1,"path":"/media/Films","name":"Films"}])");
    if (name == "server_url" || name == "server_local_url" || name == "cast_state") return reply(true, "null");
    reply(false, json::quote("Command " + name + " not found"));
  }
  std::string list = "[]";
};

std::string titles_json(int n, const std::string& cover_dir) {
  std::vector<Movie> movies(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Movie& m = movies[static_cast<size_t>(i)];
    m.id = i + 1;
    m.title = "Title " + std::to_string(i + 1);
    m.relative_path = "/t" + std::to_string(i + 1) + ".mkv";
    m.place_id = 1;
    m.path = "/media/Films" + m.relative_path;
    m.duration = 3000 + i;
    m.added_at = 1700000000 + i;
    m.cover = cover_dir + "/" + std::to_string(m.id) + ".jpg";
  }
  return serialize_movies(movies);
}

// Covers as the backfill writes them (1280x720, -q:v 3): a few distinct frames, linked as
// "{id}.jpg" for every title so that each has a URL of its own.
bool make_covers(const std::string& dir, int n) {
  const std::string frames = test::make_temp_dir("frames");
  Result<RunOutput> r = run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=1",
                                     "-frames:v", "12", "-q:v", "3", frames + "/f%02d.jpg"},
                                    {.timeout = std::chrono::seconds(120)});
  if (!r.ok() || r->exit_code != 0) return false;
  std::filesystem::create_directories(dir);
  for (int id = 1; id <= n; ++id) {
    char frame[16];
    std::snprintf(frame, sizeof frame, "/f%02d.jpg", (id - 1) % 12 + 1);
    std::error_code ec;
    std::filesystem::create_hard_link(frames + frame, dir + "/" + std::to_string(id) + ".jpg", ec);
    if (ec) return false;
  }
  return true;
}

struct Harness {
  shell::Shell* app = nullptr;
  std::shared_ptr<WallSource> source = std::make_shared<WallSource>();
};

Harness& harness() {
  static Harness* h = [] {
    auto* hh = new Harness;
    Result<shell::Context> ctx = shell::generated_context(shell_page_assets());
    if (!ctx.ok()) {
      ADD_FAILURE() << ctx.error().chain();
      return hh;
    }
    shell::Builder b;
    b.invoke_handler(hh->source);
    Result<std::unique_ptr<shell::Shell>> s = b.build(std::move(ctx).value(), {"velmarin"});
    if (!s.ok()) {
      ADD_FAILURE() << s.error().chain();
      return hh;
    }
    hh->app = s->release();
    // The window is made by the tests; no exit when it closes.
    if (auto st = hh->app->start([](shell::Shell&, shell::RunEvent& e) { e.prevented = true; }); !st.ok()) {
      ADD_FAILURE() << st.error().chain();
      hh->app = nullptr;
    }
    return hh;
  }();
  return *h;
}

using test::page_js;
using test::wait_page_js;

// A band of the web view's pixels, read from the X server.
struct Band {
  Display* d = nullptr;
  Window window = 0;
  int x = 0, y = 0, width = 0, height = 0;

  static std::optional<Band> of_view(Display* d, WebKitWebView* view, int top, int bottom) {
    GtkWidget* w = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GdkWindow* gw = gtk_widget_get_window(w);
    if (!gw) return std::nullopt;
    Band b{d, gdk_x11_window_get_xid(gw)};
    gtk_widget_translate_coordinates(GTK_WIDGET(view), w, 0, top, &b.x, &b.y);
    b.width = gtk_widget_get_allocated_width(GTK_WIDGET(view));
    b.height = std::min(bottom, gtk_widget_get_allocated_height(GTK_WIDGET(view))) - top;
    if (b.width <= 0 || b.height <= 0) return std::nullopt;
    return b;
  }
  // Calls `each` with every pixel (0xRRGGBB); false when the pixels cannot be read.
  bool pixels(const std::function<void(unsigned long)>& each) const {
    XImage* img = XGetImage(d, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!img) return false;
    for (int j = 0; j < img->height; ++j)
      for (int i = 0; i < img->width; ++i) each(XGetPixel(img, i, j) & 0xffffff);
    XDestroyImage(img);
    return true;
  }
  uint64_t hash() const {
    uint64_t h = 1469598103934665603ull;
    pixels([&](unsigned long p) { h = (h ^ p) * 1099511628211ull; });
    return h;
  }
};

int brightness(unsigned long p) { return static_cast<int>(((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)); }

// From `act` to the first changed pixels of the band; then waits until they hold still.
double to_changed_pixels(const Band& band, const std::function<void()>& act) {
  const uint64_t before = band.hash();
  const auto t0 = Clock::now();
  act();
  double took = -1;
  uint64_t last = before;
  pump_until([&] {
    last = band.hash();
    if (last == before) return false;
    took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return true;
  }, std::chrono::seconds(10));
  auto still_since = Clock::now();
  pump_until([&] {
    const uint64_t now = band.hash();
    if (now != last) {
      last = now;
      still_since = Clock::now();
    }
    return Clock::now() - still_since > std::chrono::milliseconds(200);
  }, std::chrono::seconds(20));
  return took;
}

double median(std::vector<double> xs) {
  xs.erase(std::remove_if(xs.begin(), xs.end(), [](double x) { return x < 0; }), xs.end());
  if (xs.empty()) return -1;
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// The lower right part of the view, where the page paints only its background.
std::optional<Band> background_corner(Display* d, WebKitWebView* view) {
  const int vh = gtk_widget_get_allocated_height(GTK_WIDGET(view));
  std::optional<Band> corner = Band::of_view(d, view, vh - 120, vh - 20);
  if (!corner) return std::nullopt;
  corner->x += corner->width - 220;
  corner->width = 200;
  return corner;
}

struct Brightness {
  int darkest = 766, brightest = -1;
  void add(unsigned long p) {
    darkest = std::min(darkest, brightness(p));
    brightest = std::max(brightest, brightness(p));
  }
};

// Makes the main window and reads the background corner in every frame from the window's
// first until the page is up; then the page's own background once it holds still.
struct Start {
  Brightness frames;  // over all frames before the page was up
  Brightness page;
  size_t frame_count = 0;
  std::string trace;  // each frame's darkest and brightest pixel, for a failure's message
};
std::optional<Start> start_window(Harness& h, Display* d) {
  if (!h.app->create_window(main_window_options()).ok()) return std::nullopt;
  WebKitWebView* view = main_web_view();
  if (!view) return std::nullopt;
  Start out;
  // Frames are what the window draws: before its first draw the X server shows whatever was
  // on the screen there.
  bool drawn = false;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  const gulong draw_id = g_signal_connect(top, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
                                            *static_cast<bool*>(flag) = true;
                                            return FALSE;
                                          }),
                                          &drawn);
  bool painted = false;
  // One question in flight at a time, answered into shared state: an answer that comes
  // after this function returned must not write into its frame.
  struct Asked {
    bool waiting = false;
    std::optional<std::pair<bool, std::string>> answer;
  };
  auto asked = std::make_shared<Asked>();
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!painted && Clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!drawn || !gtk_widget_get_mapped(GTK_WIDGET(view))) continue;
    std::optional<Band> corner = background_corner(d, view);
    if (!corner) continue;
    Brightness frame;
    if (corner->pixels([&](unsigned long p) { frame.add(p); })) {
      ++out.frame_count;
      out.frames.darkest = std::min(out.frames.darkest, frame.darkest);
      out.frames.brightest = std::max(out.frames.brightest, frame.brightest);
      out.trace += " " + std::to_string(frame.darkest) + "-" + std::to_string(frame.brightest);
    }
    if (asked->answer) {
      painted = asked->answer->first && asked->answer->second == "true";
      asked->answer.reset();
    } else if (!asked->waiting) {
      asked->waiting = true;
      h.app->evaluate_script(kMainWindowLabel,
                             "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                             "return document.querySelector('.startup, .app') != null;",
                             [asked](bool ok, std::string j) {
                               asked->waiting = false;
                               asked->answer.emplace(ok, std::move(j));
                             });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  g_signal_handler_disconnect(top, draw_id);
  if (!painted) return std::nullopt;
  pump_until([] { return false; }, std::chrono::milliseconds(500));
  std::optional<Band> corner = background_corner(d, view);
  if (!corner || !corner->pixels([&](unsigned long p) { out.page.add(p); })) return std::nullopt;
  return out;
}

void close_window() {
  WebKitWebView* view = main_web_view();
  if (view) gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  pump_until([] { return main_web_view() == nullptr; }, std::chrono::seconds(10));
}

// The brightness of the colour the shell keeps for the next start, or -1 without one.
int kept_brightness(Harness& h) {
  const std::string colour = test::read_file(h.app->app_data_dir() + "/window/Main.background");
  unsigned long rgb = 0;
  if (colour.size() != 8 || std::from_chars(colour.data() + 1, colour.data() + 7, rgb, 16).ec != std::errc()) return -1;
  return brightness(rgb);
}

// Runs first: it makes the window. A user whose chosen theme differs from the desktop's:
// from the first start after the switch on, every frame until the page has painted is no
// lighter (dark choice) or darker (light choice) than the page's own background. The GTK
// and engine defaults are white; the window shows the colour its page last told the shell.
TEST(WallWindow, FirstFramesShowTheChosenThemeAgainstTheSystems) {
  VM_REQUIRE_GUI();
  Harness& h = harness();
  ASSERT_NE(h.app, nullptr);
  ASSERT_FALSE(h.app->has_window(kMainWindowLabel));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  struct Case {
    bool system_dark;
    const char* switch_title;  // the theme button that makes the choice
    bool chosen_dark;
  };
  constexpr Case kCases[] = {
      {false, "Switch to dark theme", true},
      {true, "Switch to light theme", false},
  };
  // A few levels of tolerance for the page's glow and dithering; white is 765.
  constexpr int kTolerance = 12;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.chosen_dark ? "dark chosen on a light desktop" : "light chosen on a dark desktop");
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", c.system_dark ? TRUE : FALSE, nullptr);
    std::filesystem::remove(h.app->app_data_dir() + "/window/Main.background");

    // The page follows the desktop until the user switches; the shell keeps that colour.
    std::optional<Start> before = start_window(h, d);
    ASSERT_TRUE(before.has_value()) << "the page never painted";
    ASSERT_TRUE(page_js(*h.app, "localStorage.clear(); return true;").ok());
    ASSERT_TRUE(page_js(*h.app, "setTimeout(() => location.reload(), 0); return true;").ok());
    ASSERT_EQ(wait_page_js(*h.app, "return document.querySelector('.topbar') != null && document.documentElement.dataset.theme == null;",
                           "true", std::chrono::seconds(60)),
              "true");
    EXPECT_EQ(c.system_dark, before->page.brightest < 200) << "the page does not follow the desktop";
    ASSERT_TRUE(pump_until([&] { return std::abs(kept_brightness(h) - before->page.brightest) <= kTolerance; }, std::chrono::seconds(20)))
        << "kept " << kept_brightness(h) << ", the page is " << before->page.brightest;

    // The switch: the shell keeps the new colour at once, without a reload or a restart.
    ASSERT_EQ(wait_page_js(*h.app,
                           "const b = document.querySelector('.topbar [title=\"" + std::string(c.switch_title) +
                               "\"]'); if (!b) return false; b.click(); return document.documentElement.dataset.theme;",
                           json::quote(c.chosen_dark ? "dark" : "light"), std::chrono::seconds(20)),
              json::quote(c.chosen_dark ? "dark" : "light"));
    ASSERT_TRUE(pump_until([&] { return (kept_brightness(h) < 200) == c.chosen_dark; }, std::chrono::seconds(10)))
        << "the shell kept " << kept_brightness(h) << " after the switch";

    for (const char* start : {"the first start after the switch", "a later start"}) {
      SCOPED_TRACE(start);
      close_window();
      std::optional<Start> s = start_window(h, d);
      ASSERT_TRUE(s.has_value()) << "the page never painted";
      ASSERT_GT(s->frame_count, 0u);
      if (c.chosen_dark) {
        EXPECT_LT(s->page.brightest, 200) << "the page is not in its dark theme";
        EXPECT_LE(s->frames.brightest, s->page.brightest + kTolerance) << s->frame_count << " frames read:" << s->trace;
      } else {
        EXPECT_GT(s->page.darkest, 500) << "the page is not in its light theme";
        EXPECT_GE(s->frames.darkest, s->page.darkest - kTolerance) << s->frame_count << " frames read:" << s->trace;
      }
      EXPECT_NEAR(kept_brightness(h), c.chosen_dark ? s->page.brightest : s->page.darkest, kTolerance);
    }
    ASSERT_TRUE(page_js(*h.app, "localStorage.clear(); return true;").ok());
    close_window();
  }
  XCloseDisplay(d);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

// The wall with its covers scrolls about as fast as the same wall with the images hidden:
// wheel steps through the X server, from the event to the changed pixels, in blocks taken in
// turn. The bound is wide (a loaded machine); a tile that decodes its full cover inside the
// frame made the step four times as slow.
TEST(WallWindow, WallWithCoversScrollsLikeTheWallWithoutImages) {
  VM_REQUIRE_GUI();
  VM_REQUIRE_PROGRAM("ffmpeg");
  Harness& h = harness();
  ASSERT_NE(h.app, nullptr);
  const std::string cover_dir = h.app->app_data_dir() + "/cover";
  ASSERT_TRUE(make_covers(cover_dir, kTitles));
  h.source->list = titles_json(kTitles, cover_dir);
  if (!h.app->has_window(kMainWindowLabel)) ASSERT_TRUE(h.app->create_window(main_window_options()).ok());
  else ASSERT_TRUE(page_js(*h.app, "setTimeout(() => location.reload(), 0); return true;").ok());
  ASSERT_EQ(wait_page_js(*h.app, "return document.querySelectorAll('.wall .poster').length > 0;", "true", std::chrono::seconds(60)), "true");
  // The tiles show their covers: the shell's rendition, decoded.
  ASSERT_EQ(wait_page_js(*h.app,
                    "const i = document.querySelector('.wall .poster-img.shown'); return i ? [i.naturalWidth, i.naturalHeight, "
                    "i.src.endsWith('?tile')] : null;",
                    "[320,480,true]", std::chrono::seconds(60)),
            "[320,480,true]");

  WebKitWebView* view = main_web_view();
  ASSERT_NE(view, nullptr);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Result<std::string> top = page_js(*h.app, "return Math.round(document.querySelector('.wall').getBoundingClientRect().top);");
  ASSERT_TRUE(top.ok());
  const int band_top = std::atoi(top->c_str()) + 40;
  std::optional<Band> band = Band::of_view(d, view, band_top, band_top + 240);
  ASSERT_TRUE(band.has_value());
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  int vx = 0, vy = 0, rx = 0, ry = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view), toplevel, 0, 0, &vx, &vy);
  Window child = 0;
  XTranslateCoordinates(d, band->window, DefaultRootWindow(d), vx, vy, &rx, &ry, &child);
  XSetInputFocus(d, band->window, RevertToParent, CurrentTime);
  XTestFakeMotionEvent(d, -1, rx + band->width / 2, ry + 400, CurrentTime);
  XFlush(d);
  pump_until([] { return false; }, std::chrono::milliseconds(300));

  const std::string hide =
      "let s = document.getElementById('hide-covers'); if (!s) { s = document.createElement('style'); s.id = 'hide-covers';"
      "s.textContent = '.poster-img { display: none !important; }'; document.head.append(s); } return true;";
  const std::string show = "document.getElementById('hide-covers')?.remove(); return true;";
  std::vector<double> hidden, covers;
  for (int block = 0; block < 6; ++block) {
    const bool with_covers = block % 2 == 1;
    ASSERT_TRUE(page_js(*h.app, with_covers ? show : hide).ok());
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    for (int i = 0; i < 5; ++i) {
      (with_covers ? covers : hidden).push_back(to_changed_pixels(*band, [&] {
        XTestFakeButtonEvent(d, 5, True, CurrentTime);
        XTestFakeButtonEvent(d, 5, False, CurrentTime);
        XFlush(d);
      }));
    }
  }
  XCloseDisplay(d);
  const double with = median(covers), without = median(hidden);
  ASSERT_GT(with, 0);
  ASSERT_GT(without, 0);
  std::printf("wheel step median: %.1f ms with covers, %.1f ms with the images hidden (%.2fx)\n", with, without, with / without);
  EXPECT_LE(with, 2.5 * without) << "wheel step with covers " << with << " ms, images hidden " << without << " ms";
}

}  // namespace
}  // namespace vm
