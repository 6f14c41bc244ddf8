// Installing a verified package for the running package kind. The download goes to a
// private file that only we hold, and exactly that file, once verified, is installed:
// - AppImage: the file is made (mode 0600, a fresh name) beside $APPIMAGE, so that the
//   install is its mode copied from the old image, fsync and one rename over it;
// - Debian / RPM: the file lies in a new 0700 directory of our own in the temporary
//   directory; `pkexec dpkg -i FILE` / `pkexec rpm -U FILE`, argument vectors, no shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/package_kind.h"
#include "core/result.h"

namespace vm::updater {

inline constexpr uint64_t kMaxPackageBytes = 2ull << 30;

// The kinds installed here: AppImage, Debian and RPM packages.
bool installable(PackageKind kind);
// The manifest's platform key of this build for `kind`: "linux-x86_64-appimage", …
std::string platform_key(PackageKind kind);

struct InstallTarget;

// The download: created empty (see above), removed on destruction unless installed.
class PackageFile {
 public:
  static Result<PackageFile> create(const InstallTarget& target);
  PackageFile(PackageFile&& o) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  ~PackageFile();

  Status write(const char* data, size_t size);
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }
  // The file now lives on under another name: nothing to remove.
  void installed() { path_.clear(); }

 private:
  PackageFile() = default;
  std::string dir_, path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

struct InstallTarget {
  PackageKind kind = PackageKind::AppImage;
  std::string appimage_path;  // the running AppImage ($APPIMAGE); AppImage only
  // The privilege tool for Debian and RPM packages; tests name a stand-in.
  std::string privilege_tool = "pkexec";
  std::chrono::milliseconds tool_timeout{std::chrono::minutes(15)};
};

// Removes what downloads killed before their end left: regular files of ours named as
// PackageFile names them, that no running download holds, beside the AppImage (for that
// kind) and, whatever the kind, in the private directories of ours in the temporary
// directory, which go too once empty; a package that a running install still names
// stays. Failures are passed over (the next check tries again).
void remove_leftover_downloads(const InstallTarget& target);

// Checks, before anything is downloaded, that the target can be updated: for an
// AppImage that $APPIMAGE names a regular file.
Status check_install_target(const InstallTarget& target);

// Installs the verified `package`. Fails with the step's text; an AppImage is either
// replaced whole or left as it was.
Status install_package(const InstallTarget& target, PackageFile& package);

}  // namespace vm::updater
