/*
 * Makes a directory if needed, then inspects whatever stands at that name, new or old. Link, type
 * and owner are checked in turn before permissions are touched, and the first failure ends the
 * call.
 */
#include "core/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vm {

Status ensure_private_dir(const std::string& path, PrivateDirOptions options) {
  if (path.empty() || path.find('\0') != std::string::npos) return fail("private directory: invalid path");
  if (options.create_parents) {
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return fail("create " + parent.string() + ": " + ec.message());
  }
  // An existing name is no error here, because the checks below decide whether it is acceptable.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("create " + path + ": " + std::strerror(errno));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail("inspect " + path + ": " + std::strerror(errno));
  const bool link = S_ISLNK(st.st_mode);
  if (link && !options.accept_link_to_own_dir) return fail(path + " is a symbolic link");
  // Overwrites st with the link's target, so the type, owner and mode tests below concern the
  // target.
  if (link && ::stat(path.c_str(), &st) != 0) return fail("inspect " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(path + " is not a directory");
  if (st.st_uid != ::geteuid()) return fail(path + " is owned by another user");
  // Mode 0755 leaves 055 here and goes on to be tightened; 0700 leaves 0 and is done.
  if ((st.st_mode & 077) == 0) return {};
  // Tighten through a descriptor of the very directory checked, not the name again.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | (link ? 0 : O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  struct stat again;
  Status result;
  if (::fstat(fd, &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev || again.st_uid != ::geteuid())
    result = fail(path + " changed while being checked");
  else if (::fchmod(fd, 0700) != 0)
    result = fail("chmod " + path + ": " + std::strerror(errno));
  ::close(fd);
  return result;
}

}  // namespace vm
