/*
 * Replaces a file's content by filling a temporary sibling and renaming it over the target, so a
 * reader opens either the old text or the new one. Symbolic links are resolved first, because the
 * rename would otherwise put a plain file in the link's place. A failure once the temporary file
 * is open removes it again.
 */
#include "shell/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/text.h"

namespace vm::shell {
namespace {

// `path` with every symbolic link of its final component followed (a relative target is
// taken from the link's folder); a dangling link gives the path it points to.
std::string final_target(const std::string& path) {
  std::string current = path;
  // The bound ends a cycle of links, which would otherwise be followed for ever.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(current, ec);
    if (ec) return current;
    if (target.is_relative()) target = std::filesystem::path(current).parent_path() / target;
    current = target.lexically_normal().string();
  }
  return current;
}

}  // namespace

Status write_file_atomic(const std::string& link_or_path, std::string_view content) {
  const std::string path = final_target(link_or_path);
  std::error_code ec;
  std::filesystem::path p(path);
  std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return fail("create " + p.parent_path().string() + ": " + ec.message());
  // A name in the same folder stays on the same file system, which rename needs.
  std::string tmp = path + ".tmp-" + to_text(static_cast<int64_t>(getpid()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("write " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    // A write may take fewer bytes than asked: with 10 to write and 4 taken, the next call starts
    // at offset 4 and asks for 6.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("write " + path + ": " + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  // close can report a late write error, so it comes first, and a failure there skips the rename.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("write " + path + ": " + std::strerror(e));
  }
  return {};
}

}  // namespace vm::shell
