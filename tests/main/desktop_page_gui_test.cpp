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

// Last: Xlib defines Status, Bool and None as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vm {
namespace {

using test::pump_until;

using test::started_app;

Result<std::string> js(shell::Shell& app, const std::string& body) { return test::page_js(app, body); }

// Polls a script until it answers `want` (as JSON text); the last answer otherwise.
std::string wait_js(shell::Shell& app, const std::string& body, const std::string& want, std::chrono::seconds limit) {
  std::string last;
  pump_until([&] {
    Result<std::string> r = js(app, body);
    last = r.ok() ? *r : "error: " + r.error().outer();
    return last == want;
  }, limit);
  return last;
}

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
        (void)run_process({"ffmpeg", "-v", "error", "-y", "-i", raw, png_out}, {std::chrono::seconds(30)});
      }
    }
  }
  XCloseDisplay(d);
  return colours;
}

TEST(DesktopPage, DroppedFolderShowsItsTitlesWithCovers) {
  VM_REQUIRE_GUI();
  VM_REQUIRE_PROGRAM("ffmpeg");
  shell::Shell* app = started_app();
  ASSERT_NE(app, nullptr);

  // A fresh catalog: the page leaves the empty frame for the onboarding view.
  EXPECT_EQ(wait_js(*app, "return document.querySelector('.onboarding-title')?.textContent ?? null;",
                    json::quote("Your movies, on every screen in the house — and nothing in the cloud."), std::chrono::seconds(60)),
            json::quote("Your movies, on every screen in the house — and nothing in the cloud."));
  // The drop subscription is made once the shell's page module has loaded.
  pump_until([] { return false; }, std::chrono::milliseconds(500));

  const std::string place = test::make_temp_dir("Films");
  for (const char* name : {"Alpha.mp4", "Beta.mkv"}) {
    const std::string made = test::clip({.file_name = name, .seconds = 3});
    std::filesystem::copy_file(made, place + "/" + name);
  }
  json::Writer payload;
  payload.begin_object().member("type", "drop").key("paths").begin_array().value(place).end_array();
  payload.key("position").begin_object().member("x", 10).member("y", 10).end_object().end_object();
  ASSERT_TRUE(app->emit_to(kMainWindowLabel, "webview:drag-drop", payload.take()).ok());

  EXPECT_EQ(wait_js(*app, "return [...document.querySelectorAll('.wall .poster-title')].map((e) => e.textContent).sort();",
                    R"(["Alpha","Beta"])", std::chrono::seconds(60)),
            R"(["Alpha","Beta"])");
  EXPECT_EQ(wait_js(*app, "return location.hash;", json::quote("#/library"), std::chrono::seconds(5)), json::quote("#/library"));
  // Covers come from the backfill after the scan, reach the page as a refresh, and load
  // from the asset scheme.
  const std::string covers =
      "return [...document.querySelectorAll('.wall .poster-img')].filter((i) => i.classList.contains('shown') && "
      "i.naturalWidth > 0 && i.src.startsWith('asset://localhost/')).length;";
  EXPECT_EQ(wait_js(*app, covers, "2", std::chrono::seconds(90)), "2");

  pump_until([] { return false; }, std::chrono::milliseconds(500));
  const size_t colours = window_colours(std::getenv("VELMARIN_WINDOW_SHOT"));
  EXPECT_GT(colours, 64u) << "the window's pixels look blank";
}

}  // namespace
}  // namespace vm
