/*
 * Handles an HLS session's files on disk: the per-user root, the session directories, the wait for
 * the playlist and the reading of ffmpeg's log. A root left over is removed whole, and each
 * session then gets a private directory under a fresh or existing root. The wait combines inotify
 * with polling, and the log functions share one bounded reader of the file's end. Most failures
 * come back as a Status or an empty optional, while clean-up is best effort.
 */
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
#include <utility>

#include "core/private_dir.h"
#include "core/temp_dir.h"
#include "core/text.h"
#include "media/hls_command.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

// Any stat failure counts as absent, not just a missing file.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The effective user id keeps users apart in a shared temp directory: "/tmp" and id 1000 give
// "/tmp/velmarin-hls-1000". The test for "/" avoids a double slash.
std::string hls_root_dir() {
  std::string tmp = temp_dir();
  if (tmp != "/") tmp += '/';
  return tmp + "velmarin-hls-" + to_text_u(::geteuid());
}

// lstat examines the entry itself, so a link in the root's place is removed as a link and its
// target stays. A root that does not exist is a success; a directory of another user is refused
// before anything is deleted.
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
  // An error here is not reported on its own: ensure_private_dir fails next if the parent is
  // unusable.
  if (!parent.empty()) fs::create_directories(parent, ec);
  VM_CHECK(ensure_private_dir(root));
  const std::string dir = root + "/" + id;
  VM_CHECK(ensure_private_dir(dir));
  // Both spellings are returned, as they differ when the temp path runs through a link. If
  // resolving fails, the new directory is removed again.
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
  // With O_NOFOLLOW a link at this path fails to open, and remove_all below then removes the link,
  // not what it points to.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; the explicit
    // close is for its failure alone.
    if (DIR* d = ::fdopendir(fd)) {
      bool others = false;
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // unlinkat without flags refuses a subdirectory, which sets the flag and leaves the rest
        // to remove_all.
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
PlaylistWait wait_for_playlist(const std::string& dir, std::chrono::milliseconds limit,
                               std::chrono::milliseconds poll_every, const std::atomic<bool>& closing,
                               const std::function<bool()>& ended) {
  const std::string playlist = dir + "/" + std::string(kHlsPlaylistName);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The watch exists before the first look at the playlist, so a file created between a look and
  // the poll still wakes the poll. IN_MOVED_TO covers a file renamed into place. Without a watch
  // the loop falls back to plain sleeping.
  if (watch >= 0 && ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    ::close(watch);
    watch = -1;
  }
  PlaylistWait outcome = PlaylistWait::Late;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Shutdown and the deadline both leave the outcome at Late.
    if (now >= deadline || closing.load()) break;
    if (file_exists(playlist)) {
      outcome = PlaylistWait::Ready;
      break;
    }
    // A writer may end right after its playlist: looked for once more once it has.
    if (ended()) {
      outcome = file_exists(playlist) ? PlaylistWait::Ready : PlaylistWait::Ended;
      break;
    }
    // The cast rounds down, so 0.4 ms left would become a wait of 0 and the loop would spin; the
    // added millisecond makes it 1.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    auto wait = std::min(poll_every, left);
    if (watch < 0) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      alignas(inotify_event) char events[4096];
      // Events are drained and their content ignored, because the loop looks for the playlist
      // itself. Left unread, they would make each later poll return at once. The descriptor is
      // non-blocking, so the read ends when the queue is empty.
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
  if (watch >= 0) ::close(watch);
  return outcome;
}

namespace {

// The last `limit` bytes of dir/ffmpeg.log and whether they are the whole file; none when
// it cannot be read.
std::optional<std::pair<std::string, bool>> read_log_end(const std::string& dir, size_t limit) {
  const std::string path = dir + "/ffmpeg.log";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  off_t from = 0;
  if (ok) {
    const off_t size = st.st_size;
    // With a limit of 16384, a log of 20000 bytes is read from offset 3616 and one of 5000 bytes
    // from 0.
    from = size > static_cast<off_t>(limit) ? size - static_cast<off_t>(limit) : 0;
    bytes.resize(static_cast<size_t>(size - from));
    size_t got = 0;
    while (got < bytes.size()) {
      // The size was fixed by fstat, so lines ffmpeg appends meanwhile are not read. A file that
      // shrank ends the loop early, and the buffer is cut to what arrived.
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
  return std::make_pair(std::move(bytes), from == 0);
}

constexpr size_t kErrorSearchBytes = 16 * 1024;

bool is_error_level(std::string_view level) { return level == "error" || level == "fatal" || level == "panic"; }

bool is_log_level(std::string_view word) {
  for (std::string_view l : {"quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug", "trace"})
    if (word == l) return true;
  return false;
}

// "[ctx @ 0x…] [level] message": the component's name, the level and the message; none
// for a line without a level tag.
struct LogLine {
  // Views into the parsed line, valid only while its text lives.
  std::string_view component, level, message;
};
// Strips leading bracketed tags until one is a level: "[hevc @ 0x1] [error] bad data" gives
// component "hevc", level "error" and message "bad data". With several components before the
// level, the last one is kept.
std::optional<LogLine> parse_log_line(std::string_view line) {
  LogLine out;
  while (starts_with(line, "[")) {
    const size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view tag = line.substr(1, close - 1);
    line.remove_prefix(close + 1);
    if (starts_with(line, " ")) line.remove_prefix(1);
    if (is_log_level(tag)) {
      out.level = tag;
      out.message = trim_space(line);
      return out;
    }
    // The innermost component names the part that failed ("[hevc @ 0x…]").
    out.component = tag.substr(0, tag.find(" @ "));
  }
  return std::nullopt;
}

// What ffmpeg's driver adds after the error that made it give up.
bool is_summary_line(std::string_view message) {
  for (std::string_view p : {"Conversion failed!", "Error parsing global options", "Error parsing options for",
                             "Error opening output files", "Error opening input files"})
    if (starts_with(message, p)) return true;
  return false;
}

}  // namespace

std::optional<std::string> ffmpeg_log_tail(const std::string& dir) {
  auto end = read_log_end(dir, kLogTailBytes);
  if (!end) return std::nullopt;
  std::string text(trim_space(lossy_utf8(end->first)));
  if (text.empty()) return std::nullopt;
  return text;
}

// Keeps the latest cause and the latest summary apart, so a closing "Conversion failed!" does not
// hide the error before it; the summary is returned when no cause was found. Carriage returns also
// end a line, since ffmpeg rewrites its progress line with them.
std::optional<std::string> last_error_line(std::string_view log) {
  const std::string text = lossy_utf8(log);
  std::optional<std::string> cause, summary;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t cut = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    auto parsed = parse_log_line(line);
    if (!parsed || !is_error_level(parsed->level) || parsed->message.empty()) continue;
    // A repeat notice would otherwise replace the message it refers to.
    if (starts_with(parsed->message, "Last message repeated")) continue;
    std::string said = parsed->component.empty() ? std::string(parsed->message)
                                                 : std::string(parsed->component) + ": " + std::string(parsed->message);
    (is_summary_line(parsed->message) ? summary : cause) = std::move(said);
  }
  return cause ? cause : summary;
}

std::optional<std::string> ffmpeg_error_line(const std::string& dir) {
  auto end = read_log_end(dir, kErrorSearchBytes);
  if (!end) return std::nullopt;
  std::string_view text = end->first;
  // A window that starts inside the file may start inside a line.
  if (!end->second) {
    // The possibly partial first line is dropped; a window without a newline leaves nothing to
    // search, and the result is empty.
    const size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return last_error_line(text);
}

// Adds up the apparent sizes of the regular files directly in the directory; links and
// subdirectories count for nothing.
std::optional<uint64_t> regular_file_bytes(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  uint64_t total = 0;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    // A file may vanish between the listing and this call, so a failure skips the entry and the
    // total goes on.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  ::closedir(d);
  return total;
}

}  // namespace vm
