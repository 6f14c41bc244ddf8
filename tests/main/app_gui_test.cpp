// The program under Xvfb and a private session bus: the main window, the second start,
// deep links and the setup failure; the real executable where the process matters.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/subprocess.h"
#include "core/text.h"
#include "gui_session.h"
#include "main/app_main.h"
#include "main/main_window.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm {
namespace {

using test::pump_until;
namespace fs = std::filesystem;

std::string velmarin_exe() { return test::binary_dir() + "/velmarin"; }

// The id stays as the hex text xwininfo printed, because it is handed back unchanged to `import
// -window`.
struct WindowInfo {
  std::string id;
  int width = 0, height = 0;
};

// The top-level window titled "Velmarin", from the X server's own tree.
std::optional<WindowInfo> find_velmarin_window() {
  // A failed command and a tree without the window both give nullopt, so callers can simply ask
  // again until the window turns up.
  Result<RunOutput> out = run_process({"xwininfo", "-root", "-tree"}, {.timeout = std::chrono::seconds(10)});
  if (!out.ok()) return std::nullopt;
  std::string_view text = out->output;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // The closing quote, colon and parenthesis are part of the match, so a longer title such as
    // "Velmarin cannot start" is passed over.
    size_t title = line.find("\"Velmarin\": (");
    if (title == std::string_view::npos) continue;
    size_t id_start = line.find("0x");
    size_t close = line.find(')', title);
    if (id_start == std::string_view::npos || close == std::string_view::npos) continue;
    WindowInfo w;
    w.id = std::string(line.substr(id_start, line.find(' ', id_start) - id_start));
    std::string_view geo = line.substr(close + 1);
    while (!geo.empty() && geo.front() == ' ') geo.remove_prefix(1);
    // The geometry follows the class names in parentheses. For "1280x800+0+0  +0+0" the first 'x'
    // is at 4 and the first '+' at 8, which gives 1280 and 800; the later offsets are not read.
    size_t x = geo.find('x'), plus = geo.find('+');
    if (x == std::string_view::npos || plus == std::string_view::npos) continue;
    w.width = static_cast<int>(parse_i64(geo.substr(0, x)).value_or(0));
    w.height = static_cast<int>(parse_i64(geo.substr(x + 1, plus - x - 1)).value_or(0));
    if (w.width > 100) return w;  // GTK's hidden leader window is 10x10
  }
  return std::nullopt;
}


// Reads the environment on each call, so the result follows every setenv. XDG_DATA_HOME must be
// set, since a std::string cannot be made from null.
std::string data_dir() { return std::string(getenv("XDG_DATA_HOME")) + "/com.velmarin.desktop"; }

class App : public ::testing::Test {
 protected:
  void SetUp() override { VM_REQUIRE_GUI(); }
};

TEST_F(App, StartsWithTheMainWindowAndASecondStartHandsOver) {
  std::string log = test::make_temp_dir("logs") + "/first.log";
  Result<ChildProcess> first = ChildProcess::spawn({velmarin_exe()}, {.log_path = log});
  ASSERT_TRUE(first.ok()) << first.error().outer();
  std::optional<WindowInfo> win;
  ASSERT_TRUE(test::wait_until([&] { return (win = find_velmarin_window()).has_value(); }, std::chrono::seconds(60), test::kSlowLookStep))
      << test::read_file(log);
  EXPECT_EQ(win->width, 1280);
  EXPECT_EQ(win->height, 800);
  struct stat st {};
  ASSERT_EQ(stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The page has painted something: the window's pixels are not all one colour.
  std::string shot = test::make_temp_dir("shots") + "/window.png";
  // The window can exist before its page is drawn, so the grab is repeated. `%k` prints the number
  // of distinct colours; a failed grab or conversion counts as not painted yet.
  bool painted = test::wait_until(
      [&] {
        Result<RunOutput> grab = run_process({"import", "-window", win->id, shot}, {.timeout = std::chrono::seconds(20)});
        if (!grab.ok() || !grab->success()) return false;
        Result<RunOutput> colours = run_process({"convert", shot, "-format", "%k", "info:"}, {.timeout = std::chrono::seconds(20)});
        return colours.ok() && colours->success() && parse_i64(colours->output).value_or(0) > 8;
      },
      std::chrono::seconds(30), test::kSlowLookStep);
  EXPECT_TRUE(painted);

  // A second start, even with links and its own data directory, hands over and opens nothing.
  std::string other_data = test::make_temp_dir("second-data");
  // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
  std::string saved = getenv("XDG_DATA_HOME");
  // The child inherits this value. It is put back right after the run, before data_dir() is used
  // again to look for the first instance's catalog.
  setenv("XDG_DATA_HOME", other_data.c_str(), 1);
  auto started = std::chrono::steady_clock::now();
  Result<RunOutput> second = run_process({velmarin_exe(), "--foo", "velmarin://a", "velmarin://b"},
                                         {.timeout = std::chrono::seconds(30)});
  auto took = std::chrono::steady_clock::now() - started;
  setenv("XDG_DATA_HOME", saved.c_str(), 1);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->exited) << second->output;
  EXPECT_EQ(second->exit_code, 0) << second->output;
  // Tighter than the 30-second process timeout: a hand-over that succeeds slowly still fails here.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(fs::is_empty(other_data)) << "the second start wrote to its data directory";
  EXPECT_TRUE(fs::exists(data_dir() + "/library.db")) << "the running instance opened its catalog";
  EXPECT_EQ(first->try_wait(), std::nullopt) << "the running instance ended";
  EXPECT_TRUE(find_velmarin_window().has_value());
}

TEST_F(App, SetupFailureEndsTheStartWithTheOutermostContext) {
  // A data home that is a file: the data directory cannot be made.
  std::string file = test::make_temp_dir("bad") + "/not-a-dir";
  // Making a directory below a regular file fails for root too, which taking away write permission
  // would not ensure.
  test::write_file(file, "x");
  setenv("XDG_DATA_HOME", file.c_str(), 1);
  Result<RunOutput> run = run_process({velmarin_exe()}, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->exited);
  EXPECT_EQ(run->exit_code, 101);
  // The newline belongs to the expected text: the line must stop at the outermost context, with no
  // inner cause appended.
  EXPECT_NE(run->output.find("Failed to setup app: error encountered during setup hook: create app_data_dir\n"),
            std::string::npos)
      << run->output;
  EXPECT_FALSE(find_velmarin_window().has_value());
}

// In-process: the window requests and the second-instance callback.
constexpr std::string_view kIndex = "<!doctype html><title>Velmarin</title><h1>start</h1>";
const shell::PageFile kFiles[] = {{.path = "/index.html", .mime = "text/html", .data = kIndex, .brotli = false}};

// `mu` guards `links`, which the listener appends to and the tests clear and compare. `shell`
// stays null when the build failed.
struct Harness {
  shell::Shell* shell = nullptr;
  std::mutex mu;
  std::vector<std::string> links;
};

// Built on the first call and never freed, so the in-process tests share one shell and whatever
// window state an earlier test left. A failed build is not retried; the null shell then fails each
// fixture's SetUp.
Harness& harness() {
  static Harness* h = [] {
    auto* hh = new Harness;
    shell::Builder b;
    b.plugin(shell::plugins::deep_link());
    Result<std::unique_ptr<shell::Shell>> s =
        b.build(shell::generated_context(shell::PageAssets(kFiles, {}, {})).value(), {"velmarin"});
    if (!s.ok()) {
      ADD_FAILURE() << s.error().chain();
      return hh;
    }
    hh->shell = s->release();
    EXPECT_TRUE(hh->shell->start(nullptr).ok());
    hh->shell->listen(kDeepLinkEvent, [hh](const std::string& payload) {
      std::lock_guard<std::mutex> lock(hh->mu);
      hh->links.push_back(payload);
    });
    shell::Shell* app = hh->shell;
    // A second listener on the same event: the first only records the payload, this one runs the
    // handler under test.
    app->listen(kDeepLinkEvent, [app](const std::string& payload) { on_deep_link_url(*app, payload); });
    return hh;
  }();
  return *h;
}

// Returns a borrowed pointer, or null when no window has the title. Only the list is freed, as GTK
// owns the windows. Counting all matches exposes a duplicate main window.
GtkWindow* main_gtk_window() {
  GtkWindow* found = nullptr;
  int count = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(it->data)), "Velmarin") == 0) {
      found = GTK_WINDOW(it->data);
      ++count;
    }
  g_list_free(all);
  EXPECT_LE(count, 1);
  return found;
}

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    VM_REQUIRE_GUI();
    // A fatal failure in SetUp keeps the test body from running, so app() can dereference the
    // shell.
    ASSERT_NE(harness().shell, nullptr);
  }
  shell::Shell& app() { return *harness().shell; }
  // Tests GTK's visible flag, not what is on the screen; a missing window counts as not visible.
  bool visible() {
    GtkWindow* w = main_gtk_window();
    return w && gtk_widget_get_visible(GTK_WIDGET(w));
  }
};

TEST_F(InProcess, MainWindowIsMadeOnceAndKeepsItsMinimumSize) {
  ASSERT_TRUE(show_main_window(app()).ok());
  ASSERT_TRUE(show_main_window(app()).ok());
  GtkWindow* w = main_gtk_window();
  ASSERT_NE(w, nullptr);
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  EXPECT_EQ(std::make_pair(width, height), std::make_pair(1280, 800));
  gtk_window_resize(w, 300, 200);
  // The resize is only a request, and the new size shows after the main loop has handled it. The
  // 300x200 asked for must end up no smaller than 960x600.
  pump_until([&] {
    gtk_window_get_size(w, &width, &height);
    return width != 1280;
  }, std::chrono::seconds(3));
  EXPECT_GE(width, 960);
  EXPECT_GE(height, 600);
  // A hidden window comes back, the same one, from another thread too.
  ASSERT_TRUE(app().hide_window("Main").ok());
  EXPECT_FALSE(visible());
  Status shown;
  std::atomic<bool> done{false};
  std::thread t([&] {
    shown = show_main_window(app());
    done = true;
  });
  // The main loop keeps turning while the other thread is in its call; joining at once would block
  // any work that call passes to this thread. `shown` is read only after the join.
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  t.join();
  EXPECT_TRUE(shown.ok());
  EXPECT_TRUE(visible());
  EXPECT_EQ(main_gtk_window(), w);
}

TEST_F(InProcess, SecondStartSurfacesTheWindowAndPassesTheFirstLink) {
  struct C { std::vector<std::string> args; std::vector<std::string> events; };
  const C cases[] = {
      {{"/usr/bin/velmarin", "--foo", "velmarin://a", "velmarin://b"}, {R"(["velmarin://a"])"}},
      {{"/usr/bin/velmarin"}, {}},
      {{"/usr/bin/velmarin", "VELMARIN://x"}, {}},
      {{"/usr/bin/velmarin", "--link=velmarin://x"}, {}},
      {{"/usr/bin/velmarin", "velmarin://"}, {R"(["velmarin://"])"}},
      {{"/usr/bin/velmarin", "velmarin://with \"quote\""}, {R"(["velmarin://with \"quote\""])"}},
  };
  ASSERT_TRUE(show_main_window(app()).ok());
  for (const C& c : cases) {
    {
      // The lock ends with this block, before the call below: the recording listener takes the
      // same non-recursive mutex.
      std::lock_guard<std::mutex> lock(harness().mu);
      harness().links.clear();
    }
    ASSERT_TRUE(app().hide_window("Main").ok());
    on_second_instance(app(), c.args, "/");
    // The condition is never true, so the loop runs for the full 100 ms. Cases that expect no
    // event have nothing to wait for, and a surplus event gets time to show up.
    pump_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(visible()) << c.args.size();
    std::lock_guard<std::mutex> lock(harness().mu);
    EXPECT_EQ(harness().links, c.events) << c.args.back();
  }
}

TEST_F(InProcess, DeepLinkListenerSurfacesOnlyForValidPayloads) {
  ASSERT_TRUE(show_main_window(app()).ok());
  struct C { const char* payload; bool surfaces; };
  // An empty array counts as valid and surfaces the window although it carries no link; an array
  // holding a non-URL and a JSON object do not.
  const C cases[] = {{R"(["velmarin://a"])", true}, {R"(["not a url"])", false}, {R"({"a":1})", false},
                     {R"([])", true}};
  for (const C& c : cases) {
    // Hidden anew for each case, or a window surfaced by the previous one would hide a wrong
    // result.
    ASSERT_TRUE(app().hide_window("Main").ok());
    app().emit(kDeepLinkEvent, c.payload);
    pump_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(visible(), c.surfaces) << c.payload;
  }
}

}  // namespace
}  // namespace vm
