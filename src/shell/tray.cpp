#include "shell/tray.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/temp_dir.h"
#include "shell/shell.h"
#include "shell/shell_impl.h"

namespace vm::shell {
namespace {

// The few entry points we use; the indicator's own headers are not needed at build time.
struct Indicator {
  void* lib = nullptr;
  std::string error;
  GObject* (*make)(const char* id, const char* icon, int category) = nullptr;
  void (*set_status)(GObject*, int) = nullptr;
  void (*set_menu)(GObject*, GtkMenu*) = nullptr;
  void (*set_title)(GObject*, const char*) = nullptr;
  void (*set_secondary_target)(GObject*, GtkWidget*) = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

Indicator& indicator() {
  static Indicator* ind = [] {
    auto* i = new Indicator;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      i->lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (i->lib) break;
    }
    if (!i->lib) {
      i->error = "neither libayatana-appindicator3 nor libappindicator3 could be loaded";
      return i;
    }
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(i->lib, name));
      if (!fn && i->error.empty()) i->error = std::string("indicator library lacks ") + name;
    };
    sym(i->make, "app_indicator_new");
    sym(i->set_status, "app_indicator_set_status");
    sym(i->set_menu, "app_indicator_set_menu");
    sym(i->set_title, "app_indicator_set_title");
    sym(i->set_secondary_target, "app_indicator_set_secondary_activate_target");
    return i;
  }();
  return *ind;
}

std::mutex g_files_mu;
std::string g_icon_dir;
int g_icon_lock = -1;

constexpr std::string_view kTrayDirPrefix = "velmarin-tray-";
constexpr const char* kIconFile = "velmarin-tray.png";
constexpr const char* kLockFile = "lock";
// A directory without a lock file this young may belong to a start under way.
constexpr std::chrono::seconds kUnlockedGrace{60};

// Whether a process still holds the directory's lock (the lock goes with the process,
// however it ended).
bool tray_dir_in_use(const std::string& dir, const struct stat& st) {
  int fd = ::open((dir + "/" + kLockFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    return errno == ENOENT ? age < kUnlockedGrace : true;
  }
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

struct MenuHandler {
  std::string id;
  std::function<void(const std::string&)> fn;
};

}  // namespace

std::string tray_library_unavailable() { return indicator().error; }

void remove_stale_tray_dirs() {
  const std::string tmp = temp_dir();
  DIR* d = ::opendir(tmp.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.substr(0, kTrayDirPrefix.size()) != kTrayDirPrefix) continue;
    const std::string dir = tmp + "/" + std::string(name);
    struct stat st;
    // Only this user's own directories, never through a link.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (!tray_dir_in_use(dir, st)) stale.push_back(dir);
  }
  ::closedir(d);
  for (const std::string& dir : stale) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

Result<std::string> make_tray_dir() {
  std::string tmpl = temp_dir() + "/" + std::string(kTrayDirPrefix) + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail("create tray icon directory: " + std::string(std::strerror(errno)));
  // Held until the process ends: a later start then knows this directory is in use.
  int fd = ::open((tmpl + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return fail("lock tray icon directory: " + std::string(std::strerror(e)));
  }
  std::lock_guard lock(g_files_mu);
  if (g_icon_lock >= 0) ::close(g_icon_lock);
  g_icon_lock = fd;
  g_icon_dir = tmpl;
  return tmpl;
}

Status build_tray_icon(Shell& app, TrayOptions o) {
  if (o.icon.width <= 0 || o.icon.height <= 0 ||
      o.icon.rgba.size() < static_cast<size_t>(o.icon.width) * static_cast<size_t>(o.icon.height) * 4)
    return fail("error when loading default tray icon");
  Indicator& ind = indicator();
  if (!ind.error.empty()) return fail(ind.error);
  return app.impl().on_main([&]() -> Status {
    // The item hands the desktop an icon name or file, so the pixels go to a PNG file
    // in a private temporary directory. A run ended by a signal leaves its directory
    // behind: those of earlier runs go now, while the panel may read ours at any time.
    remove_stale_tray_dirs();
    VM_TRY(std::string icon_dir, make_tray_dir());
    GdkPixbuf* pix = gdk_pixbuf_new_from_data(o.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, o.icon.width,
                                              o.icon.height, o.icon.width * 4, nullptr, nullptr);
    GError* err = nullptr;
    std::string file = icon_dir + "/" + kIconFile;
    gboolean saved = pix && gdk_pixbuf_save(pix, file.c_str(), "png", &err, nullptr);
    if (pix) g_object_unref(pix);
    if (!saved) {
      std::string why = err ? err->message : "no pixbuf";
      if (err) g_error_free(err);
      remove_tray_files();
      return fail("error when loading default tray icon: " + why);
    }

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* click_target = nullptr;
    for (const TrayEntry& e : o.entries) {
      GtkWidget* item = e.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.text.c_str());
      if (!e.separator) {
        gtk_widget_set_sensitive(item, e.enabled ? TRUE : FALSE);
        auto* h = new MenuHandler{e.id, o.on_menu};
        g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
              auto* handler = static_cast<MenuHandler*>(p);
              if (handler->fn) handler->fn(handler->id);
            }),
            h, [](gpointer p, GClosure*) { delete static_cast<MenuHandler*>(p); }, GConnectFlags(0));
        if (!o.click_entry.empty() && e.id == o.click_entry) click_target = item;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);

    // The icon goes by its absolute path: the library's theme-path handling reads past
    // the end of GTK's search path when it falls back to a status icon.
    GObject* item = ind.make(o.id.c_str(), file.c_str(), kCategoryApplicationStatus);
    if (!item) {
      gtk_widget_destroy(menu);
      remove_tray_files();
      return fail("the indicator item could not be made");
    }
    ind.set_title(item, o.tooltip.c_str());
    ind.set_menu(item, GTK_MENU(menu));
    if (click_target) ind.set_secondary_target(item, click_target);
    ind.set_status(item, kStatusActive);
    // The item and its menu stay until the process ends.
    return {};
  });
}

void remove_tray_files() {
  std::lock_guard lock(g_files_mu);
  if (g_icon_dir.empty()) return;
  g_unlink((g_icon_dir + "/" + kIconFile).c_str());
  g_unlink((g_icon_dir + "/" + kLockFile).c_str());
  g_rmdir(g_icon_dir.c_str());
  g_icon_dir.clear();
  if (g_icon_lock >= 0) ::close(g_icon_lock);
  g_icon_lock = -1;
}

}  // namespace vm::shell
