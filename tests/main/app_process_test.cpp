// The program itself under Xvfb and a private session bus, each run in a network
// namespace of its own (with lo up) when root is available: the setup steps and their
// failure rules, the tray menu as the desktop reads it over D-Bus, closing to the tray
// and quitting from it.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "core/subprocess.h"
#include "core/text.h"
#include "global_state/db.h"
#include "gui_session.h"
#include "library/catalog.h"
#include "library/test_fuse.h"
#include "support/netns.h"
#include "support/test_env.h"
#include "support/wait.h"

// Last: Xlib defines Status, Bool and None as macros.
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None

namespace vm {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBusName = "com.velmarin.desktop.SingleInstance";
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/main/Menu";


struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// The tray menu's top level as the indicator exports it (dbusmenu GetLayout).
std::optional<std::vector<MenuEntry>> read_tray_menu() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                nullptr);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  std::vector<MenuEntry> out;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    if (g_variant_lookup(props, "type", "&s", &text)) e.separator = std::string(text) == "separator";
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

bool click_tray_entry(int id) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kBusName, kMenuPath, "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  g_object_unref(bus);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

// The X window titled "Velmarin" with its map state.
struct XWindow {
  Window id = 0;
  bool mapped = false;
};
std::optional<XWindow> find_window(const std::string& title = "Velmarin") {
  // A window may go away between the listing and the queries: ignore such errors
  // instead of letting Xlib's default handler end the test process.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  std::optional<XWindow> found;
  Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, root, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(d, kids[i], &name) && name) {
        XWindowAttributes a{};
        if (std::string(name) == title && XGetWindowAttributes(d, kids[i], &a) && a.width > 100)
          found = XWindow{.id = kids[i], .mapped = a.map_state == IsViewable};
        XFree(name);
      }
    }
    if (kids) XFree(kids);
  }
  XCloseDisplay(d);
  return found;
}

// What a window manager sends for the close button.
void request_close(Window w) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
}

// One run of the program with a fresh HOME and XDG directories, in a namespace of its
// own when root is available.
class AppRun {
 public:
  AppRun() : root_(test::make_temp_dir("app-run")) {
    for (const char* d : {"home", "data", "config", "cache", "tmp"}) fs::create_directories(root_ + "/" + d);
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    if (geteuid() == 0) {
      ns_ = std::make_unique<test::ScopedNetns>("app");
      if (ns_->error().empty()) {
        std::string up = test::ip_in(ns_->name(), {"link", "set", "lo", "up"});
        EXPECT_EQ(up, "");
      } else {
        ADD_FAILURE() << ns_->error();
        ns_.reset();
      }
    }
  }
  ~AppRun() {
    if (child_ && !child_->try_wait()) child_->kill_and_wait();
    for (int fd : held_) ::close(fd);
  }

  std::string root() const { return root_; }
  std::string data_dir() const { return root_ + "/data/com.velmarin.desktop"; }
  std::string tmp() const { return root_ + "/tmp"; }
  std::string hls_root() const { return tmp() + "/velmarin-hls-" + std::to_string(geteuid()); }
  std::string log(const std::string& name = "app") const { return test::read_file(root_ + "/" + name + ".log"); }

  // Holds 0.0.0.0:port where the program will run.
  void hold_port(uint16_t port) {
    auto bind_one = [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << port << " is taken already";
      ASSERT_EQ(::listen(fd, 1), 0);
      held_.push_back(fd);
    };
    if (ns_) {
      EXPECT_EQ(test::run_in_netns(ns_->name(), bind_one), "");
    } else {
      bind_one();
    }
  }

  // `hidden_libraries`: files that read empty to the program (in a mount namespace of
  // its own; root only), as on a desktop without them. `read_only`: folders the program
  // sees read-only (the same).
  void start(const std::vector<std::string>& hidden_libraries = {}, const std::vector<std::string>& read_only = {},
             const std::string& program = test::binary_dir() + "/velmarin") {
    std::vector<std::string> argv = {program};
    if (ns_) argv.insert(argv.begin(), {"ip", "netns", "exec", ns_->name()});
    if (!hidden_libraries.empty() || !read_only.empty()) {
      std::string script;
      for (const std::string& lib : hidden_libraries) script += "mount --bind /dev/null '" + lib + "' || exit 9; ";
      for (const std::string& dir : read_only)
        script += "mount --bind '" + dir + "' '" + dir + "' && mount -o remount,bind,ro '" + dir + "' || exit 9; ";
      argv.insert(argv.begin(), {"unshare", "--mount", "--propagation", "private", "sh", "-c", script + "exec \"$@\"",
                                 "sh"});
    }
    argv.insert(argv.begin(), prefix_.begin(), prefix_.end());
    Result<ChildProcess> c = ChildProcess::spawn(argv, {.log_path = root_ + "/app.log"});
    ASSERT_TRUE(c.ok()) << c.error().outer();
    child_.emplace(std::move(c).value());
  }
  // The tray menu once it is exported, or nothing when the program ended first.
  std::optional<std::vector<MenuEntry>> wait_for_tray() {
    std::optional<std::vector<MenuEntry>> menu;
    test::wait_until([&] { return (menu = read_tray_menu()).has_value() || ended(); }, std::chrono::seconds(90), test::kSlowLookStep);
    return menu;
  }
  bool ended() {
    if (!status_) status_ = child_->try_wait();
    return status_.has_value();
  }
  // The exit includes the leak checker's scan of a browser engine's heap: many seconds
  // on a loaded machine.
  std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(90)) {
    if (!test::wait_until([&] { return ended(); }, limit, test::kSlowLookStep)) return std::nullopt;
    return WIFEXITED(*status_) ? std::optional<int>(WEXITSTATUS(*status_)) : std::nullopt;
  }
  // Runs `argv` where the program runs (its namespace).
  Result<RunOutput> run_beside(std::vector<std::string> argv) {
    if (ns_) argv.insert(argv.begin(), {"ip", "netns", "exec", ns_->name()});
    return run_process(argv, {.timeout = std::chrono::seconds(20)});
  }
  // Another start of `program` where the first runs, logging to `{log_name}.log`.
  Result<ChildProcess> start_beside(const std::string& program, const std::string& log_name) {
    std::vector<std::string> argv = {program};
    if (ns_) argv.insert(argv.begin(), {"ip", "netns", "exec", ns_->name()});
    argv.insert(argv.begin(), prefix_.begin(), prefix_.end());
    return ChildProcess::spawn(argv, {.log_path = root_ + "/" + log_name + ".log"});
  }
  // The programs start in the mount namespace of the calling thread: children are
  // forked by a thread of their own, which stays where the process started.
  void start_in_mounts_of_this_thread() {
    prefix_ = {"nsenter", "--mount=/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(gettid()) + "/ns/mnt"};
  }
  // Runs `fn` in the program's network namespace; sockets made there stay in it.
  void in_namespace(const std::function<void()>& fn) {
    if (ns_) {
      EXPECT_EQ(test::run_in_netns(ns_->name(), fn), "");
    } else {
      fn();
    }
  }

 private:
  std::string root_;
  std::unique_ptr<test::ScopedNetns> ns_;
  std::vector<int> held_;
  std::vector<std::string> prefix_;
  std::optional<ChildProcess> child_;
  std::optional<int> status_;
};

std::string status_label(const std::vector<MenuEntry>& menu) { return menu.empty() ? "" : menu[0].label; }

// The port of "Server running · a.b.c.d:port", or 0.
int status_port(const std::vector<MenuEntry>& menu) {
  std::string s = status_label(menu);
  const std::string prefix = "Server running \u00b7 ";
  if (s.rfind(prefix, 0) != 0) return 0;
  size_t colon = s.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<int>(parse_i64(s.substr(colon + 1)).value_or(0));
}

size_t count_lines_with(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class AppProcess : public ::testing::Test {
 protected:
  void SetUp() override { VM_REQUIRE_GUI(); }
};

TEST_F(AppProcess, SetupStepsAndTheirFailureRules) {
  struct C {
    const char* name;
    std::function<void(AppRun&)> prepare;
    std::function<void(AppRun&, const std::vector<MenuEntry>&)> check;  // runs while the app runs
  };
  const std::string not_started = "LAN server not started: no free port in 6600\u20136609 for the LAN server\n";
  const C cases[] = {
      {"fresh home", nullptr,
       [&](AppRun& r, const std::vector<MenuEntry>& menu) {
         struct stat st {};
         ASSERT_EQ(stat(r.data_dir().c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 0777, 0700u);
         EXPECT_TRUE(fs::is_regular_file(r.data_dir() + "/library.db"));
         EXPECT_TRUE(fs::is_directory(r.data_dir() + "/cover"));
         EXPECT_EQ(status_port(menu), 6600) << status_label(menu);
         EXPECT_EQ(r.log().find("LAN server not started"), std::string::npos) << r.log();
         EXPECT_EQ(r.log().find("scheme registration skipped"), std::string::npos) << r.log();
       }},
      {"6600 held", [](AppRun& r) { r.hold_port(6600); },
       [](AppRun&, const std::vector<MenuEntry>& menu) { EXPECT_EQ(status_port(menu), 6601) << status_label(menu); }},
      {"all ten held",
       [](AppRun& r) {
         for (uint16_t p = 6600; p <= 6609; ++p) r.hold_port(p);
       },
       [&](AppRun& r, const std::vector<MenuEntry>& menu) {
         EXPECT_EQ(status_label(menu), "Server stopped");
         EXPECT_EQ(count_lines_with(r.log(), not_started), 1u) << r.log();
         EXPECT_TRUE(find_window().has_value()) << "the start went on without the server";
       }},
      {"stale HLS root",
       [](AppRun& r) {
         fs::create_directories(r.hls_root() + "/old-session");
         ::chmod(r.hls_root().c_str(), 0700);
         test::write_file(r.hls_root() + "/old-session/seg0.ts", "stale");
       },
       [](AppRun& r, const std::vector<MenuEntry>&) { EXPECT_FALSE(fs::exists(r.hls_root())); }},
      {"unwritable applications directory",
       // A file where the directory of desktop entries belongs: no entry can be written,
       // also for root.
       [](AppRun&) { test::write_file(std::string(getenv("XDG_DATA_HOME")) + "/applications", "x"); },
       [](AppRun& r, const std::vector<MenuEntry>& menu) {
         EXPECT_EQ(count_lines_with(r.log(), "velmarin:// scheme registration skipped: "), 1u) << r.log();
         EXPECT_EQ(status_port(menu), 6600);
         EXPECT_TRUE(fs::is_regular_file(r.data_dir() + "/library.db"));
       }},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    AppRun run;
    if (c.prepare) c.prepare(run);
    run.start();
    std::optional<std::vector<MenuEntry>> menu = run.wait_for_tray();
    ASSERT_TRUE(menu.has_value()) << run.log();
    ASSERT_TRUE(test::wait_until([] { return find_window().has_value(); }, std::chrono::seconds(60), test::kSlowLookStep)) << run.log();
    c.check(run, *menu);
    // Quit from the tray: status 0, nothing left in the temporary directory.
    ASSERT_EQ(menu->size(), 5u);
    EXPECT_TRUE(click_tray_entry(menu->at(4).id));
    EXPECT_EQ(run.wait_exit(), std::optional<int>(0)) << run.log();
    EXPECT_FALSE(fs::exists(run.hls_root()));
    EXPECT_TRUE(fs::is_empty(run.tmp())) << "left in TMPDIR: " << fs::directory_iterator(run.tmp())->path();
    EXPECT_FALSE(find_window().has_value());
  }
}

// A catalog that cannot serve ends the start before any window but a dialog that names
// the file and the reason; standard error carries the same chain; the file stays as it
// was.
TEST_F(AppProcess, UnusableCatalogEndsTheStartWithItsReasonAndPath) {
  struct C {
    const char* name;
    std::function<void(const std::string& file)> make;
    bool read_only;
    std::string reason;  // "{dir}" stands for the data folder
  };
  const C cases[] = {
      {"garbage", [](const std::string& f) { test::write_file(f, std::string(4096, 'g')); }, false,
       "file is not a database"},
      {"zeroed header",
       [](const std::string& f) {
         ASSERT_TRUE(run_process({"sqlite3", f, "CREATE TABLE t (x); INSERT INTO t VALUES (1);"}).ok());
         std::string bytes = test::read_file(f);
         ASSERT_GT(bytes.size(), 100u);
         std::fill(bytes.begin(), bytes.begin() + 100, '\0');
         test::write_file(f, bytes);
       },
       false, "file is not a database"},
      {"read-only data folder",
       [](const std::string& f) { ASSERT_TRUE(run_process({"sqlite3", f, "CREATE TABLE t (x);"}).ok()); }, true,
       "the library folder {dir} is read-only"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.read_only && geteuid() != 0) || !test::have_program("sqlite3")) {
      std::cout << "skipped: " << c.name << ": needs root and sqlite3\n";
      continue;
    }
    AppRun run;
    fs::create_directories(run.data_dir());
    ::chmod(run.data_dir().c_str(), 0700);
    const std::string file = run.data_dir() + "/library.db";
    c.make(file);
    const std::string before = test::read_file(file);
    run.start({}, c.read_only ? std::vector<std::string>{run.data_dir()} : std::vector<std::string>{});
    std::optional<XWindow> dialog;
    ASSERT_TRUE(test::wait_until([&] { return (dialog = find_window("Velmarin cannot start")).has_value() || run.ended(); },
                           std::chrono::seconds(60), test::kSlowLookStep))
        << run.log();
    ASSERT_TRUE(dialog.has_value()) << "no dialog before the end\n" << run.log();
    EXPECT_FALSE(run.ended()) << "the dialog waits for the user";
    request_close(dialog->id);
    EXPECT_EQ(run.wait_exit(std::chrono::seconds(60)), std::optional<int>(101)) << run.log();
    std::string reason = c.reason;
    if (auto at = reason.find("{dir}"); at != std::string::npos) reason.replace(at, 5, run.data_dir());
    EXPECT_NE(run.log().find("Failed to setup app: error encountered during setup hook: open library db: " + file +
                             ": " + reason + "\n"),
              std::string::npos)
        << run.log();
    EXPECT_FALSE(find_window().has_value());
    EXPECT_EQ(run.log().find("LAN server"), std::string::npos) << "the start went past the catalog";
    EXPECT_EQ(test::read_file(file), before);
  }
}

TEST_F(AppProcess, TrayMenuEntriesInOrder) {
  AppRun run;
  run.start();
  std::optional<std::vector<MenuEntry>> menu = run.wait_for_tray();
  ASSERT_TRUE(menu.has_value()) << run.log();
  ASSERT_EQ(menu->size(), 5u);
  struct E { std::string label; bool enabled; bool separator; };
  const E want[] = {{"", false, false},  // the status line, checked by its port
                    {"Velmarin " VELMARIN_VERSION, false, false},
                    {"", true, true},
                    {"Open Velmarin", true, false},
                    {"Quit", true, false}};
  for (size_t i = 0; i < 5; ++i) {
    if (i > 0) {
      EXPECT_EQ(menu->at(i).label, want[i].label) << i;
    }
    EXPECT_EQ(menu->at(i).enabled, want[i].enabled) << i;
    EXPECT_EQ(menu->at(i).separator, want[i].separator) << i;
  }
  EXPECT_NE(status_port(*menu), 0) << status_label(*menu);

  // "Open Velmarin" brings a hidden window back; the disabled lines do nothing.
  ASSERT_TRUE(test::wait_until([] { return find_window().has_value() && find_window()->mapped; }, std::chrono::seconds(60), test::kSlowLookStep));
  request_close(find_window()->id);
  ASSERT_TRUE(test::wait_until([] { return find_window() && !find_window()->mapped; }, std::chrono::seconds(10), test::kSlowLookStep));
  EXPECT_TRUE(click_tray_entry(menu->at(0).id));
  EXPECT_TRUE(click_tray_entry(menu->at(1).id));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(find_window()->mapped);
  EXPECT_FALSE(run.ended());
  EXPECT_TRUE(click_tray_entry(menu->at(3).id));
  EXPECT_TRUE(test::wait_until([] { return find_window() && find_window()->mapped; }, std::chrono::seconds(10), test::kSlowLookStep));
  EXPECT_TRUE(click_tray_entry(menu->at(4).id));
  EXPECT_EQ(run.wait_exit(), std::optional<int>(0)) << run.log();
}

// Every indicator library the loader knows of, by its path.
std::vector<std::string> indicator_libraries() {
  std::vector<std::string> out;
  Result<RunOutput> listed = run_process({"ldconfig", "-p"});
  if (!listed.ok()) return out;
  std::string_view rest = listed->output;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t arrow = line.find("=> ");
    if (arrow == std::string_view::npos || line.find("appindicator3.so.1 ") == std::string_view::npos) continue;
    out.emplace_back(line.substr(arrow + 3));
  }
  return out;
}

// Without a tray icon nothing could bring a hidden window back: closing it ends the app.
TEST_F(AppProcess, WithoutTheTrayLibraryClosingTheWindowEndsTheApp) {
  VM_REQUIRE_ROOT();  // hiding a system library takes a mount namespace
  const std::vector<std::string> libraries = indicator_libraries();
  ASSERT_FALSE(libraries.empty()) << "no indicator library to hide";
  AppRun run;
  run.start(libraries);
  ASSERT_TRUE(test::wait_until([&] { return (find_window() && find_window()->mapped) || run.ended(); },
                         std::chrono::seconds(90), test::kSlowLookStep))
      << run.log();
  ASSERT_FALSE(run.ended()) << run.log();
  EXPECT_EQ(count_lines_with(run.log(), "tray icon not available: "), 1u) << run.log();
  EXPECT_FALSE(read_tray_menu().has_value());
  request_close(find_window()->id);
  EXPECT_EQ(run.wait_exit(), std::optional<int>(0)) << "the window was hidden with no way back\n" << run.log();
  EXPECT_FALSE(fs::exists(run.hls_root()));
}

TEST_F(AppProcess, ClosingTheWindowKeepsTheProcessAndItsServer) {
  AppRun run;
  run.start();
  std::optional<std::vector<MenuEntry>> menu = run.wait_for_tray();
  ASSERT_TRUE(menu.has_value()) << run.log();
  int port = status_port(*menu);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(test::wait_until([] { return find_window().has_value() && find_window()->mapped; }, std::chrono::seconds(60), test::kSlowLookStep));
  request_close(find_window()->id);
  ASSERT_TRUE(test::wait_until([] { return find_window() && !find_window()->mapped; }, std::chrono::seconds(10), test::kSlowLookStep))
      << "the window did not hide";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(run.ended()) << run.log();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Result<RunOutput> page = run.run_beside({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                           "Host: 127.0.0.1:" + std::to_string(port), base + "/"});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->output, "200") << run.log();
  EXPECT_TRUE(click_tray_entry(menu->at(4).id));
  EXPECT_EQ(run.wait_exit(), std::optional<int>(0)) << run.log();
  // The server went with the process.
  Result<RunOutput> after = run.run_beside({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", base + "/"});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->output, "000");
}


bool bus_name_has_owner() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kBusName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

// The line the reporting program prints once its server serves.
struct Report {
  int port = 0;
  std::string control;
};
std::optional<Report> report_in(const std::string& log) {
  const size_t at = log.find("{\"port\":");
  if (at == std::string::npos || log.find('\n', at) == std::string::npos) return std::nullopt;
  Report r;
  char control[128] = {};
  if (std::sscanf(log.c_str() + at, "{\"port\":%d,\"control\":\"%127[^\"]\"}", &r.port, control) != 2)
    return std::nullopt;
  r.control = control;
  return r;
}

// A socket connected to 127.0.0.1:port that has sent `request`, or -1.
int send_request(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}
// What has come on `fd` so far.
std::string answer_of(int fd) {
  char buf[512];
  const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return got > 0 ? std::string(buf, static_cast<size_t>(got)) : "";
}
bool answered_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// A TV reading a film of a share that stopped answering holds threads in calls that
// never return, and with them the process past its exit: Quit must still let go of the
// single-instance name and the LAN port, so that the next start runs and serves.
TEST_F(AppProcess, QuitWhileAHungShareHoldsReadsLetsTheNextStartServe) {
  if (!test::have_root()) GTEST_SKIP() << "mounting a FUSE file system needs root";
  if (!test::TestFuse::available()) GTEST_SKIP() << "needs /dev/fuse";
  const std::string program = test::binary_dir() + "/tests/main/velmarin-reporting";
  // Its network namespace is made before the mount namespace, so that both see it.
  AppRun run;
  // This thread, the share's server and the programs it starts share a mount namespace
  // of their own: nothing else on the machine walks into the share.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  run.start_in_mounts_of_this_thread();
  fs::create_directories(run.root() + "/nas");
  const std::string nas = fs::canonical(run.root() + "/nas").string();
  fs::create_directories(run.data_dir());
  ::chmod(run.data_dir().c_str(), 0700);
  {
    Result<db::Connection> c = open_catalog(run.data_dir() + "/library.db");
    ASSERT_TRUE(c.ok()) << c.error().chain();
    Result<int64_t> place = add_place(*c, nas, std::nullopt);
    ASSERT_TRUE(place.ok()) << place.error().chain();
    ASSERT_TRUE(c->exec("INSERT INTO movie (title, relative_path, place_id) VALUES ('Away', '/film.mkv', " +
                        std::to_string(*place) + ")")
                    .ok());
  }
  // Declared after the run: the share answers again (its end fails every held call)
  // before the run reaps what it started.
  test::TestFuse share(nas, true);
  ASSERT_TRUE(share.mounted()) << share.error();
  share.add("film.mkv", 64 << 20);
  share.set_deaf(true);
  share.set_mode(test::TestFuse::Mode::HangBelow);

  run.start({}, {}, program);
  std::optional<Report> first;
  ASSERT_TRUE(test::wait_until([&] { return (first = report_in(run.log())).has_value() || run.ended(); },
                               std::chrono::seconds(90), test::kSlowLookStep))
      << run.log();
  ASSERT_TRUE(first.has_value()) << run.log();
  std::optional<std::vector<MenuEntry>> menu = run.wait_for_tray();
  ASSERT_TRUE(menu.has_value() && menu->size() == 5u) << run.log();

  // A player's range reads of the film, each waiting on the share.
  const std::string film = "GET /media" + nas + "/film.mkv HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           first->control + "\r\nRange: bytes=0-\r\n\r\n";
  std::vector<int> readers;
  run.in_namespace([&] {
    for (int i = 0; i < 4; ++i) readers.push_back(send_request(first->port, film));
  });
  for (int fd : readers) ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_TRUE(test::wait_until([&] { return share.held() > 0; }, std::chrono::seconds(30)))
      << "answered: " << answer_of(readers[0]) << "\n"
      << run.log();
  for (int fd : readers) EXPECT_FALSE(answered_within(fd, std::chrono::milliseconds(200))) << "a read was answered";

  EXPECT_TRUE(click_tray_entry(menu->at(4).id));
  EXPECT_TRUE(test::wait_until([] { return !bus_name_has_owner(); }, std::chrono::seconds(30), test::kSlowLookStep))
      << "the name stays with the quitting program\n"
      << run.log();
  // The readers learn that their answers will not come.
  for (int fd : readers) {
    EXPECT_TRUE(answered_within(fd, std::chrono::seconds(10)));
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "not closed: " << got;
  }

  Result<ChildProcess> second = run.start_beside(program, "second");
  ASSERT_TRUE(second.ok()) << second.error().outer();
  std::optional<Report> next;
  ASSERT_TRUE(test::wait_until([&] { return (next = report_in(run.log("second"))).has_value() || second->try_wait(); },
                               std::chrono::seconds(90), test::kSlowLookStep))
      << run.log("second");
  ASSERT_TRUE(next.has_value()) << "the next start ended\n" << run.log("second");
  EXPECT_EQ(next->port, first->port) << "the port stayed with the quitting program";
  EXPECT_FALSE(run.ended()) << "the share no longer holds the first program: the case shows nothing";
  Result<RunOutput> page = run.run_beside({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                           "Host: 127.0.0.1:" + std::to_string(next->port),
                                           "http://127.0.0.1:" + std::to_string(next->port) + "/"});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->output, "200") << run.log("second");
  EXPECT_EQ(run.log("second").find("hand-over"), std::string::npos) << run.log("second");

  // The second quits as usual; the first ends once the share fails its calls.
  std::optional<std::vector<MenuEntry>> second_menu;
  ASSERT_TRUE(test::wait_until([&] { return (second_menu = read_tray_menu()).has_value(); }, std::chrono::seconds(60),
                               test::kSlowLookStep));
  ASSERT_EQ(second_menu->size(), 5u);
  EXPECT_TRUE(click_tray_entry(second_menu->at(4).id));
  EXPECT_TRUE(test::wait_until([&] { return second->try_wait().has_value(); }, std::chrono::seconds(90),
                               test::kSlowLookStep))
      << run.log("second");
  share.set_mode(test::TestFuse::Mode::Normal);
  EXPECT_TRUE(test::wait_until([&] { return run.ended(); }, std::chrono::seconds(90), test::kSlowLookStep)) << run.log();
  for (int fd : readers) ::close(fd);
}

// An owner of the name that never answers: the new start says so in one line and ends
// with status 0, after a bounded wait.
TEST_F(AppProcess, AnOwnerThatDoesNotAnswerTheHandOverIsNamed) {
  // The owner's calls are queued on a context that nothing runs: they are never answered.
  GMainContext* never_run = g_main_context_new();
  g_main_context_push_thread_default(never_run);
  GError* err = nullptr;
  GDBusConnection* owner = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_NE(owner, nullptr) << (err ? err->message : "");
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
      "<node><interface name='com.velmarin.SingleInstance'><method name='Activate'>"
      "<arg type='as' name='args' direction='in'/><arg type='s' name='cwd' direction='in'/></method>"
      "</interface></node>",
      nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, GDBusMethodInvocation*,
         gpointer) { ADD_FAILURE() << "the queued call ran"; },
      nullptr, nullptr, {}};
  EXPECT_NE(g_dbus_connection_register_object(owner, "/com/velmarin/desktop/SingleInstance", node->interfaces[0],
                                              &vtable, nullptr, nullptr, nullptr),
            0u);
  g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(never_run);
  GVariant* got = g_dbus_connection_call_sync(owner, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kBusName, 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(got, nullptr);
  guint32 result = 0;
  g_variant_get(got, "(u)", &result);
  g_variant_unref(got);
  ASSERT_EQ(result, 1u);

  AppRun run;
  run.start();
  EXPECT_EQ(run.wait_exit(std::chrono::seconds(60)), std::optional<int>(0)) << run.log();
  EXPECT_EQ(run.log(),
            "Velmarin is already running but did not answer within 5 seconds (it may be waiting for a network share); "
            "this start ends\n");
  g_dbus_connection_close_sync(owner, nullptr, nullptr);
  g_object_unref(owner);
  g_main_context_unref(never_run);
}

}  // namespace
}  // namespace vm
