/*
 * Guards file access in two steps that belong together: a requested path is made canonical and
 * compared with the roots, then that link-free form is opened with links refused.
 */
#include "server/path_confinement.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vm {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_under_roots(std::span<const fs::path> roots, const fs::path& target) {
  // A system call stops at the NUL, so it would see a shorter name than this string.
  if (target.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(target, ec);
  if (ec) return std::nullopt;
  for (const auto& root : roots)
    if (path_inside(root, canonical)) return canonical;
  return std::nullopt;
}

int open_confined(const fs::path& canonical) {
  struct open_how how {};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, canonical.c_str(), &how, sizeof how);
  // Falls back only when the kernel lacks openat2; a refused link stays a failure.
  if (fd < 0 && errno == ENOSYS)
    fd = ::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  return static_cast<int>(fd);
}

}  // namespace vm
