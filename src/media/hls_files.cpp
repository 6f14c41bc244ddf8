#include "media/hls_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/private_dir.h"
#include "core/temp_dir.h"
#include "core/text.h"
#include "media/hls_command.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string hls_root_dir() {
  std::string tmp = temp_dir();
  if (tmp != "/") tmp += '/';
  return tmp + "velmarin-hls-" + to_text_u(::geteuid());
}

Status remove_hls_root(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail("inspect " + root + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode) && st.st_uid != ::geteuid()) return fail(root + " is owned by another user");
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec) return fail("remove " + root + ": " + ec.message());
  return {};
}

void remove_stale_hls_root() {
  auto removed = remove_hls_root(hls_root_dir());
  if (!removed) std::fprintf(stderr, "stale HLS temp root not removed: %s\n", removed.error().outer().c_str());
}

Result<SessionPaths> make_session_dir(const std::string& root, const std::string& id) {
  std::error_code ec;
  const fs::path parent = fs::path(root).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  VM_CHECK(ensure_private_dir(root));
  const std::string dir = root + "/" + id;
  VM_CHECK(ensure_private_dir(dir));
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) {
    remove_session_dir(dir);
    return fail("resolve session directory: " + ec.message());
  }
  return SessionPaths{dir, canonical.string()};
}

// A session directory holds thousands of segments and no subdirectory of ours: each is
// unlinked by name in the open directory, with no allocation per entry (anything else
// found there goes through remove_all).
void remove_session_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* d = ::fdopendir(fd)) {
      bool others = false;
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (::unlinkat(fd, e->d_name, 0) != 0) others = true;
      }
      ::closedir(d);
      if (!others && ::rmdir(dir.c_str()) == 0) return;
    } else {
      ::close(fd);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Checks every `poll_every` and, through inotify, as soon as anything is created in the
// directory: a remux's first segment is ready in well under one poll period, and the
// caller is waiting for it.
bool wait_for_playlist(const std::string& dir, std::chrono::milliseconds limit, std::chrono::milliseconds poll_every,
                       const std::atomic<bool>& closing) {
  const std::string playlist = dir + "/" + std::string(kHlsPlaylistName);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0 && ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    ::close(watch);
    watch = -1;
  }
  bool found = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || closing.load()) break;
    if (file_exists(playlist)) {
      found = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    auto wait = std::min(poll_every, left);
    if (watch < 0) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      alignas(inotify_event) char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
  if (watch >= 0) ::close(watch);
  return found;
}

std::optional<std::string> ffmpeg_log_tail(const std::string& dir) {
  const std::string path = dir + "/ffmpeg.log";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    const off_t size = st.st_size;
    const off_t from = size > static_cast<off_t>(kLogTailBytes) ? size - static_cast<off_t>(kLogTailBytes) : 0;
    bytes.resize(static_cast<size_t>(size - from));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  std::string text(trim_space(lossy_utf8(bytes)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<uint64_t> regular_file_bytes(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  uint64_t total = 0;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  ::closedir(d);
  return total;
}

}  // namespace vm
