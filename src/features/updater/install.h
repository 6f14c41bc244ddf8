// Installing a verified package for the running package kind. The package is first
// written to a private file (a 0700 directory of our own in the temporary directory);
// only the bytes of that file, once verified, are installed:
// - AppImage: copied to a new file beside $APPIMAGE with its mode, synced, renamed over it;
// - Debian / RPM: `pkexec dpkg -i FILE` / `pkexec rpm -U FILE`, argument vectors, no shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vm::updater {

inline constexpr uint64_t kMaxPackageBytes = 2ull << 30;

enum class PackageKind { AppImage, Deb, Rpm };

// The manifest's platform key of this build for `kind`: "linux-x86_64-appimage", …
std::string platform_key(PackageKind kind);

// The download: created empty in a new private directory, removed with it on destruction.
class PackageFile {
 public:
  static Result<PackageFile> create(PackageKind kind);
  PackageFile(PackageFile&& o) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  ~PackageFile();

  Status write(const char* data, size_t size);
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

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

// Checks, before anything is downloaded, that the target can be updated: for an
// AppImage that $APPIMAGE names a regular file.
Status check_install_target(const InstallTarget& target);

// Installs the verified `package`. Fails with the step's text; an AppImage is either
// replaced whole or left as it was.
Status install_package(const InstallTarget& target, const PackageFile& package);

}  // namespace vm::updater
