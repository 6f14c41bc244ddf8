// The desktop page in the real window: the app starts, the page leaves the empty frame
// for the onboarding view, a folder dropped through the shell becomes a place whose titles
// show with covers from the asset scheme, and the window's pixels are not blank.
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/subprocess.h"
#include "gui_session.h"
#include "page_app.h"
#include "main/app_main.h"
#include "main/main_window.h"
#include "media/clips.h"
#include "support/test_env.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// Last: Xlib defines Status, Bool and None as macros.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vm {
namespace {

using test::main_web_view;
using test::pump_until;

using test::started_app;

using test::page_js;
using test::wait_page_js;

// The number of distinct colours in the main window's pixels (0 when it cannot be read).
// With `png_out` set, the pixels are also written there as a picture for a person to see.
size_t window_colours(const char* png_out) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  Window root = DefaultRootWindow(d);
  Window target = 0;
  Window parent = 0, r = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, root, &r, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !target; ++i) {
      char* name = nullptr;
      XWindowAttributes a;
      if (XFetchName(d, kids[i], &name) && name) {
        if (std::string(name) == "Velmarin" && XGetWindowAttributes(d, kids[i], &a) && a.width > 100 &&
            a.map_state == IsViewable)
          target = kids[i];
        XFree(name);
      }
    }
    if (kids) XFree(kids);
  }
  size_t colours = 0;
  XWindowAttributes a;
  if (target && XGetWindowAttributes(d, target, &a)) {
    XImage* img = XGetImage(d, target, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (img) {
      std::set<unsigned long> seen;
      std::string ppm = "P6\n" + std::to_string(a.width) + " " + std::to_string(a.height) + "\n255\n";
      for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
          const unsigned long p = XGetPixel(img, x, y);
          seen.insert(p & 0xffffff);
          ppm += static_cast<char>((p >> 16) & 0xff);
          ppm += static_cast<char>((p >> 8) & 0xff);
          ppm += static_cast<char>(p & 0xff);
        }
      colours = seen.size();
      XDestroyImage(img);
      if (png_out) {
        const std::string raw = test::make_temp_dir("shot") + "/window.ppm";
        test::write_file(raw, ppm);
        (void)run_process({"ffmpeg", "-v", "error", "-y", "-i", raw, png_out}, {.timeout = std::chrono::seconds(30)});
      }
    }
  }
  XCloseDisplay(d);
  return colours;
}

// Input through the X server (XTest), as a user's: not script events, which the engine
// would not treat as the user's own.
struct XInput {
  Display* d = XOpenDisplay(nullptr);
  Window top = 0;
  int x = 0, y = 0;  // the web view's origin on the screen
  explicit XInput(WebKitWebView* view) {
    GtkWidget* w = gtk_widget_get_toplevel(GTK_WIDGET(view));
    top = gdk_x11_window_get_xid(gtk_widget_get_window(w));
    int vx = 0, vy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), w, 0, 0, &vx, &vy);
    Window child = 0;
    if (d) {
      XTranslateCoordinates(d, top, DefaultRootWindow(d), vx, vy, &x, &y, &child);
      XSetInputFocus(d, top, RevertToParent, CurrentTime);
      XFlush(d);
    }
  }
  ~XInput() {
    if (d) XCloseDisplay(d);
  }
  void click(int px, int py) {
    XTestFakeMotionEvent(d, -1, x + px, y + py, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
  }
  void key(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
  }
};

TEST(DesktopPage, DroppedFolderShowsItsTitlesWithCovers) {
  VM_REQUIRE_GUI();
  VM_REQUIRE_PROGRAM("ffmpeg");
  shell::Shell* app = started_app();
  ASSERT_NE(app, nullptr);

  // A fresh catalog: the page leaves the empty frame for the onboarding view.
  EXPECT_EQ(wait_page_js(*app, "return document.querySelector('.onboarding-title')?.textContent ?? null;",
                    json::quote("Your movies, on every screen in the house — and nothing in the cloud."), std::chrono::seconds(60)),
            json::quote("Your movies, on every screen in the house — and nothing in the cloud."));
  // The drop subscription is made once the shell's page module has loaded.
  pump_until([] { return false; }, std::chrono::milliseconds(500));

  // The page's state is sampled on every change of the document across the add and its
  // scan: the empty state must never show between the onboarding and the titles.
  ASSERT_TRUE(page_js(*app, R"(
    const seen = (window.__states = []);
    const state = () =>
      document.querySelector('.empty-title')?.textContent ??
      (document.querySelector('.wall .poster') ? 'wall' : document.querySelector('.scan-banner') ? 'scanning' :
       document.querySelector('.onboarding-title') ? 'onboarding' : 'other');
    new MutationObserver(() => {
      const now = state();
      if (seen[seen.length - 1] !== now) seen.push(now);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
    return true;)").ok());

  const std::string place = test::make_temp_dir("Films");
  for (const char* name : {"Alpha.mp4", "Beta.mkv"}) {
    const std::string made = test::clip({.file_name = name, .seconds = 3});
    std::filesystem::copy_file(made, place + "/" + name);
  }
  json::Writer payload;
  payload.begin_object().member("type", "drop").key("paths").begin_array().value(place).end_array();
  payload.key("position").begin_object().member("x", 10).member("y", 10).end_object().end_object();
  ASSERT_TRUE(app->emit_to(kMainWindowLabel, "webview:drag-drop", payload.take()).ok());

  EXPECT_EQ(wait_page_js(*app, "return [...document.querySelectorAll('.wall .poster-title')].map((e) => e.textContent).sort();",
                    R"(["Alpha","Beta"])", std::chrono::seconds(60)),
            R"(["Alpha","Beta"])");
  EXPECT_EQ(wait_page_js(*app, "return location.hash;", json::quote("#/library"), std::chrono::seconds(5)), json::quote("#/library"));
  // The scan banner showed (the sampler saw the scan) and nothing but it came between.
  // Only the onboarding the sampler started on is left out: one after the scan began is a flash.
  Result<std::string> states = page_js(*app, "const s = window.__states.filter((x) => x !== 'other'); "
                                        "while (s[0] === 'onboarding') s.shift(); return s;");
  ASSERT_TRUE(states.ok());
  EXPECT_EQ(*states, R"(["scanning","wall"])");
  // Covers come from the backfill after the scan, reach the page as a refresh, and load
  // from the asset scheme.
  const std::string covers =
      "return [...document.querySelectorAll('.wall .poster-img')].filter((i) => i.classList.contains('shown') && "
      "i.naturalWidth > 0 && i.src.startsWith('asset://localhost/')).length;";
  EXPECT_EQ(wait_page_js(*app, covers, "2", std::chrono::seconds(90)), "2");

  pump_until([] { return false; }, std::chrono::milliseconds(500));
  const size_t colours = window_colours(std::getenv("VELMARIN_WINDOW_SHOT"));
  EXPECT_GT(colours, 64u) << "the window's pixels look blank";
}

// A dialog opened with the pointer moves the focus by script; the first Tab must still show
// the keyboard outline, which WebKitGTK's own :focus-visible does not give after a click.
TEST(DesktopPage, FirstTabInADialogOpenedWithThePointerShowsTheOutline) {
  VM_REQUIRE_GUI();
  shell::Shell* app = started_app();
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(wait_page_js(*app, "return document.querySelector('.onboarding-title') != null;", "true", std::chrono::seconds(60)), "true");
  pump_until([] { return false; }, std::chrono::milliseconds(500));
  json::Writer payload;
  payload.begin_object().member("type", "drop").key("paths").begin_array().value(test::make_temp_dir("Empty")).end_array();
  payload.key("position").begin_object().member("x", 10).member("y", 10).end_object().end_object();
  ASSERT_TRUE(app->emit_to(kMainWindowLabel, "webview:drag-drop", payload.take()).ok());
  ASSERT_EQ(wait_page_js(*app, "return document.querySelector('.empty-title')?.textContent ?? null;",
                    json::quote("No videos in your folders."), std::chrono::seconds(60)),
            json::quote("No videos in your folders."));

  WebKitWebView* view = main_web_view();
  ASSERT_NE(view, nullptr);
  XInput input(view);
  ASSERT_NE(input.d, nullptr);
  ASSERT_TRUE(page_js(*app, "location.hash = '/settings'; return true;").ok());
  const std::string remove_at =
      "const b = [...document.querySelectorAll('.place-row button')].find((e) => e.textContent.trim() === 'Remove');"
      "if (!b) return null; const r = b.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];";
  std::string at;
  ASSERT_TRUE(pump_until([&] {
    Result<std::string> r = page_js(*app, remove_at);
    at = r.ok() ? *r : "null";
    return at != "null";
  }, std::chrono::seconds(20)));
  Result<json::Value> point = json::parse(at);
  ASSERT_TRUE(point.ok() && point->is_array() && point->size() == 2) << at;

  // A Tab first (the marker set), then the pointer opens the dialog (the marker cleared).
  input.key(XK_Tab);
  EXPECT_EQ(wait_page_js(*app, "return document.documentElement.classList.contains('keyboard-focus');", "true", std::chrono::seconds(10)), "true");
  input.click((*point)[0].get<int>(), (*point)[1].get<int>());
  ASSERT_EQ(wait_page_js(*app, "return document.activeElement?.getAttribute('role') ?? null;", json::quote("dialog"), std::chrono::seconds(10)),
            json::quote("dialog"));
  EXPECT_EQ(page_js(*app, "return document.documentElement.classList.contains('keyboard-focus');").value_or("no answer"), "false");

  input.key(XK_Tab);
  const std::string focused =
      "const a = document.activeElement; const s = getComputedStyle(a);"
      "return [a.textContent.trim(), s.outlineStyle, s.outlineWidth, document.hasFocus()];";
  EXPECT_EQ(wait_page_js(*app, focused, R"(["Cancel","solid","2px",true])", std::chrono::seconds(10)), R"(["Cancel","solid","2px",true])");
}

}  // namespace
}  // namespace vm
