#include "features/updater/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "core/subprocess.h"
#include "core/text.h"

namespace vm::updater {
namespace {

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// mkostemp's six characters: letters and digits.
constexpr size_t kTempSuffix = 6;

// ".{name}.update-": the download beside the AppImage `name` is this and kTempSuffix characters.
std::string download_prefix(const std::filesystem::path& appimage) {
  std::string base(1, '.');
  base.append(appimage.filename().string()).append(".update-");
  return base;
}

// A Debian or RPM download: "update-XXXXXX.deb" in a directory "velmarin-update-XXXXXX"
// of the temporary directory.
constexpr std::string_view kPackageDirPrefix = "velmarin-update-";
constexpr std::string_view kPackageFilePrefix = "update-";

// `prefix`, kTempSuffix letters or digits, `suffix`.
bool is_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix = {}) {
  if (name.size() != prefix.size() + kTempSuffix + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return false;
  for (char c : name.substr(prefix.size(), kTempSuffix))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

bool is_package_download_name(std::string_view name) {
  return is_temp_name(name, kPackageFilePrefix, ".deb") || is_temp_name(name, kPackageFilePrefix, ".rpm");
}

std::filesystem::path temp_root() {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : root;
}

// The names in the directory open as `dir`.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  int fd = ::dup(dir);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

bool owned_by_us(int fd, bool directory) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && st.st_uid == ::geteuid();
}

// A running download holds an exclusive lock on its file from the moment it is made; the
// sweep of leftovers removes only files whose lock it can take (a killed download's).
// The mutex keeps this process's sweep from seeing a file, or its private directory,
// between their making and the lock.
std::mutex& download_files_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// Whether a running process has ".../{dir_name}/{name}" as an argument: an install of
// that download (the privilege tool waiting for the password, then the package tool it
// runs) goes on after the process that started it has ended, and so must the file.
// Processes whose arguments cannot be read are not seen.
bool installing(std::string_view dir_name, std::string_view name) {
  std::string tail;
  tail.append(dir_name).append(1, '/').append(name);
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    if (found) break;
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    int fd = ::openat(::dirfd(proc), (std::string(e->d_name) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string args;
    char buf[4096];
    // The path is among the first arguments: the start of a long command line will do.
    for (ssize_t n; args.size() < 64 * 1024 && (n = ::read(fd, buf, sizeof buf)) > 0;)
      args.append(buf, static_cast<size_t>(n));
    ::close(fd);
    for (size_t at = 0; at < args.size() && !found;) {
      size_t end = args.find('\0', at);
      if (end == std::string::npos) end = args.size();
      std::string_view arg(args.data() + at, end - at);
      found = arg.ends_with(tail) && (arg.size() == tail.size() || arg[arg.size() - tail.size() - 1] == '/');
      at = end + 1;
    }
  }
  ::closedir(proc);
  return found;
}

// Removes the files in `dir` that `named` takes for downloads: regular files of ours
// whose lock no running download holds and, when `dir_name` names the private
// directory of a package, that no running install names. Call with
// download_files_mutex held.
void remove_unheld_downloads(int dir, const std::function<bool(std::string_view)>& named,
                             std::string_view dir_name = {}) {
  for (const std::string& name : names_in(dir)) {
    if (!named(name)) continue;
    // O_NOFOLLOW: a link of that name is nobody's download.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (owned_by_us(fd, false) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        (dir_name.empty() || !installing(dir_name, name)))
      (void)::unlinkat(dir, name.c_str(), 0);
    ::close(fd);
  }
}

void remove_leftover_appimage_downloads(const std::filesystem::path& image) {
  int dir = ::open(image.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const std::string prefix = download_prefix(image);
  remove_unheld_downloads(dir, [&](std::string_view name) { return is_temp_name(name, prefix); });
  ::close(dir);
}

// The private directories of Debian and RPM downloads: each of ours loses its killed
// download, unless an install of it still runs, then goes if that leaves it empty (one
// killed before its download was made is empty from the start).
void remove_leftover_package_downloads() {
  int root = ::open(temp_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  for (const std::string& name : names_in(root)) {
    if (!is_temp_name(name, kPackageDirPrefix)) continue;
    int dir = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) continue;
    const bool ours = owned_by_us(dir, true);
    if (ours) remove_unheld_downloads(dir, is_package_download_name, name);
    ::close(dir);
    if (ours) (void)::unlinkat(root, name.c_str(), AT_REMOVEDIR);
  }
  ::close(root);
}

Status write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write"));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Status install_appimage(const InstallTarget& target, PackageFile& package) {
  const std::string& dest = target.appimage_path;
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0) return fail(os_error("update " + dest));
  if (::fchmod(package.fd(), st.st_mode & 07777) != 0) return fail(os_error("update " + dest + ": set the mode"));
  if (::fsync(package.fd()) != 0) return fail(os_error("update " + dest + ": sync"));
  if (::rename(package.path().c_str(), dest.c_str()) != 0) return fail(os_error("update " + dest + ": rename"));
  package.installed();
  // The rename is durable only once the directory is synced.
  int dir = ::open(std::filesystem::path(dest).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Status install_with_tool(const InstallTarget& target, const PackageFile& package) {
  std::vector<std::string> argv = {target.privilege_tool};
  if (target.kind == PackageKind::Deb) argv.insert(argv.end(), {"dpkg", "-i", path_arg(package.path())});
  else argv.insert(argv.end(), {"rpm", "-U", path_arg(package.path())});
  RunOptions options;
  options.timeout = target.tool_timeout;
  options.max_output = 64 * 1024;
  Result<RunOutput> run = run_process(argv, options);
  if (!run.ok()) return fail(std::move(run).error().context("install the update"));
  if (!run->success()) {
    std::string what = argv[1] + " " + argv[2];
    std::string why = run->timed_out ? "timed out"
                      : run->exited  ? "exit status " + std::to_string(run->exit_code)
                                     : "killed by signal " + std::to_string(run->term_signal);
    std::string out(trim_space(run->output));
    if (out.size() > 2000) out = out.substr(out.size() - 2000);
    return fail("install the update: " + what + " failed (" + why + ")" + (out.empty() ? "" : ": " + out));
  }
  return {};
}

}  // namespace

bool installable(PackageKind kind) {
  switch (kind) {
    case PackageKind::AppImage:
    case PackageKind::Deb:
    case PackageKind::Rpm: return true;
    case PackageKind::Msi:
    case PackageKind::Nsis: return false;
  }
  return false;
}

std::string platform_key(PackageKind kind) {
  return "linux-" + std::string(kArch) + "-" + std::string(package_kind_name(kind));
}

void remove_leftover_downloads(const InstallTarget& target) {
  std::lock_guard lock(download_files_mutex());
  if (target.kind == PackageKind::AppImage && !target.appimage_path.empty())
    remove_leftover_appimage_downloads(target.appimage_path);
  // Whatever the kind now: a package of another kind may have been the one running before.
  remove_leftover_package_downloads();
}

Result<PackageFile> PackageFile::create(const InstallTarget& target) {
  PackageFile f;
  std::string templ;
  std::lock_guard lock(download_files_mutex());
  if (target.kind == PackageKind::AppImage) {
    std::filesystem::path p(target.appimage_path);
    templ = (p.parent_path() / (download_prefix(p) + std::string(kTempSuffix, 'X'))).string();
  } else {
    const std::filesystem::path root = temp_root();
    std::string dir_templ = (root / (std::string(kPackageDirPrefix) + std::string(kTempSuffix, 'X'))).string();
    std::vector<char> name(dir_templ.begin(), dir_templ.end());
    name.push_back('\0');
    // mkdtemp makes a new directory of mode 0700: nobody else can add or swap files in it.
    if (!::mkdtemp(name.data())) return fail(os_error("create a private download directory in " + root.string()));
    f.dir_ = name.data();
    templ = f.dir_ + "/" + std::string(kPackageFilePrefix) + std::string(kTempSuffix, 'X') +
            (target.kind == PackageKind::Deb ? ".deb" : ".rpm");
  }
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  // A fresh name, created exclusively with mode 0600.
  bool suffixed = target.kind != PackageKind::AppImage;
  f.fd_ = suffixed ? ::mkostemps(name.data(), 4, O_CLOEXEC) : ::mkostemp(name.data(), O_CLOEXEC);
  if (f.fd_ < 0) return fail(os_error("create the download file " + templ));
  f.path_ = name.data();
  if (::flock(f.fd_, LOCK_EX | LOCK_NB) != 0) return fail(os_error("lock the download file " + f.path_));
  return f;
}

PackageFile::PackageFile(PackageFile&& o) noexcept
    : dir_(std::move(o.dir_)), path_(std::move(o.path_)), fd_(o.fd_), size_(o.size_) {
  o.fd_ = -1;
  o.dir_.clear();
  o.path_.clear();
}

PackageFile::~PackageFile() {
  // Unlinked while still locked: a sweep never sees this name unheld.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

Status PackageFile::write(const char* data, size_t size) {
  VM_CHECK(write_all(fd_, data, size).context("write the download"));
  size_ += size;
  return {};
}

Status check_install_target(const InstallTarget& target) {
  if (target.kind != PackageKind::AppImage) return {};
  if (target.appimage_path.empty()) return fail("cannot update: this AppImage was not started by its runtime (APPIMAGE is not set)");
  struct stat st {};
  if (::lstat(target.appimage_path.c_str(), &st) != 0) return fail(os_error("cannot update " + target.appimage_path));
  if (!S_ISREG(st.st_mode)) return fail("cannot update " + target.appimage_path + ": not a regular file");
  return {};
}

Status install_package(const InstallTarget& target, PackageFile& package) {
  if (target.kind == PackageKind::AppImage) return install_appimage(target, package);
  return install_with_tool(target, package);
}

}  // namespace vm::updater
