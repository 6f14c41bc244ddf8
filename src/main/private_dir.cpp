/*
 * Ensures that a path ends in a real directory owned by the effective user with mode 0700,
 * creating it and its parents when absent.
 */
#include "main/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vm {

Status ensure_private_dir(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return fail("invalid directory path");
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(parent.string() + ": " + ec.message());
  }
  // An existing entry is accepted here only because the checks below judge it.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(path + ": " + std::strerror(errno));
  struct stat st {};
  // lstat does not follow a final link, so even a link to a suitable directory is refused.
  if (lstat(path.c_str(), &st) != 0) return fail(path + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return fail(path + ": is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail(path + ": not a directory");
  if (st.st_uid != geteuid()) return fail(path + ": owned by another user");
  // The mask includes the setuid, setgid and sticky bits: 02700 is reset just as 0755 is.
  if ((st.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) return fail(path + ": " + std::strerror(errno));
  return {};
}

}  // namespace vm
