#include "server/media_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.h"
#include "global_state/blocking_pool.h"
#include "library/catalog.h"
#include "server/access.h"
#include "server/http/connection.h"
#include "server/http/extract.h"

namespace vm {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};
constexpr std::array<MimeEntry, 16> kMimeTypes = {{
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"avi", "video/x-msvideo"},
    {"ts", "video/vnd.dlna.mpeg-tts"},
    {"m2ts", "video/vnd.dlna.mpeg-tts"},
    {"mts", "video/vnd.dlna.mpeg-tts"},
    {"wmv", "video/x-ms-wmv"},
    {"flv", "video/x-flv"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"m3u8", "application/vnd.apple.mpegurl"},
}};
constexpr std::string_view kOctetStream = "application/octet-stream";

bool inside(const fs::path& root, const fs::path& target) {
  auto r = root.begin(), t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

// Opens the confined canonical path refusing every symbolic link on the way, so that a
// component swapped for a link after the check cannot lead elsewhere.
int open_confined(const fs::path& canonical) {
  struct open_how how {};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, canonical.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS)
    fd = ::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  return static_cast<int>(fd);
}

int month_index(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == m) return i;
  return -1;
}

std::optional<int> digits(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::optional<fs::path> resolve_under_roots(std::span<const fs::path> roots, const fs::path& target) {
  if (target.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(target, ec);
  if (ec) return std::nullopt;
  for (const auto& root : roots)
    if (inside(root, canonical)) return canonical;
  return std::nullopt;
}

std::string_view mime_type_for(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return kOctetStream;
  const std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
  for (const auto& e : kMimeTypes)
    if (e.ext == ext) return e.type;
  return kOctetStream;
}

MediaRoots fresh_media_roots(MediaRootCache& cache) {
  std::lock_guard lock(cache.mutex);
  if (cache.entry && std::chrono::steady_clock::now() - cache.entry->stamp < cache.ttl) return cache.entry->roots;
  return nullptr;
}

Result<MediaRoots, Response> current_media_roots(const LanServerState& state) {
  MediaRootCache& cache = *state.media_roots;
  if (MediaRoots fresh = fresh_media_roots(cache)) return fresh;
  std::vector<PlaceRoot> places;
  {
    std::lock_guard lock(state.db->mutex);
    auto rows = list_place_roots(state.db->conn);
    if (!rows) return fail(api_internal_error("query", rows.error()));
    places = std::move(*rows);
  }
  auto roots = std::make_shared<std::vector<fs::path>>();
  std::error_code ec;
  for (const auto& p : places) {
    if (p.path.find('\0') != std::string::npos) continue;
    fs::path c = fs::canonical(p.path, ec);
    if (!ec) roots->push_back(std::move(c));
  }
  if (!state.cover_dir.empty()) {
    fs::path c = fs::canonical(state.cover_dir, ec);
    if (!ec) roots->push_back(std::move(c));
  }
  MediaRoots shared = std::move(roots);
  std::lock_guard lock(cache.mutex);
  cache.entry = MediaRootCache::Entry{std::chrono::steady_clock::now(), shared};
  return shared;
}

FileConditions file_conditions(const Request& req) {
  FileConditions c;
  c.head = req.method == "HEAD";
  auto copy = [&](std::string_view name) -> std::optional<std::string> {
    if (auto v = req.header(name)) return std::string(*v);
    return std::nullopt;
  };
  c.range = copy("range");
  c.if_modified_since = copy("if-modified-since");
  c.if_unmodified_since = copy("if-unmodified-since");
  return c;
}

RangeParse parse_range(std::string_view header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  RangeParse bad{RangeOutcome::Unsatisfiable, {}};
  header = trim_ows(header);
  if (header.size() < kUnit.size() || !iequals_ascii(header.substr(0, kUnit.size()), kUnit)) return bad;
  header.remove_prefix(kUnit.size());
  struct Bounds {
    std::optional<uint64_t> first, last;
  };
  std::vector<Bounds> ranges;
  size_t start = 0;
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view part = trim_ows(header.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;  // "a-b, , c-d": empty elements are allowed by the grammar
    const auto dash = part.find('-');
    if (dash == std::string_view::npos) return bad;
    Bounds s;
    std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
    if (!a.empty()) {
      if (a.front() == '+' || !(s.first = parse_u64(a))) return bad;
    }
    if (!b.empty()) {
      if (b.front() == '+' || !(s.last = parse_u64(b))) return bad;
    }
    if (!s.first && !s.last) return bad;
    if (s.first && s.last && *s.last < *s.first) return bad;
    ranges.push_back(s);
  }
  if (ranges.empty()) return bad;
  if (ranges.size() > 1) return {RangeOutcome::Multiple, {}};
  const Bounds& s = ranges.front();
  if (!s.first) {  // suffix: the last N bytes
    if (*s.last == 0 || size == 0) return bad;
    const uint64_t n = std::min(*s.last, size);
    return {RangeOutcome::One, {size - n, n}};
  }
  if (*s.first >= size) return bad;
  const uint64_t last = s.last ? std::min(*s.last, size - 1) : size - 1;
  return {RangeOutcome::One, {*s.first, last - *s.first + 1}};
}

std::optional<int64_t> parse_http_date(std::string_view text) {
  text = trim_ows(text);
  auto parts = split_spaces(text);
  int day = 0, month = -1, year = 0;
  std::string_view clock;
  if (parts.size() == 6 && parts[0].size() == 4 && parts[0][3] == ',' && parts[5] == "GMT") {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    auto d = digits(parts[1]);
    auto y = digits(parts[3]);
    if (!d || !y || parts[3].size() != 4) return std::nullopt;
    day = *d, month = month_index(parts[2]), year = *y, clock = parts[4];
  } else if (parts.size() == 4 && parts[0].back() == ',' && parts[3] == "GMT") {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    std::string_view dmy = parts[1];
    if (dmy.size() != 9 || dmy[2] != '-' || dmy[6] != '-') return std::nullopt;
    auto d = digits(dmy.substr(0, 2));
    auto y = digits(dmy.substr(7, 2));
    if (!d || !y) return std::nullopt;
    day = *d, month = month_index(dmy.substr(3, 3)), year = *y < 70 ? 2000 + *y : 1900 + *y, clock = parts[2];
  } else if (parts.size() == 5) {
    // asctime: "Sun Nov  6 08:49:37 1994"
    auto d = digits(parts[2]);
    auto y = digits(parts[4]);
    if (!d || !y || parts[4].size() != 4) return std::nullopt;
    day = *d, month = month_index(parts[1]), year = *y, clock = parts[3];
  } else {
    return std::nullopt;
  }
  if (month < 0 || day < 1 || day > 31 || clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
  auto hh = digits(clock.substr(0, 2)), mm = digits(clock.substr(3, 2)), ss = digits(clock.substr(6, 2));
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = *hh;
  tm.tm_min = *mm;
  tm.tm_sec = *ss;
  return static_cast<int64_t>(timegm(&tm));
}

namespace {

Response ranged_empty(int status) {
  Response r = http::empty_response(status);
  r.add_header("accept-ranges", "bytes");
  return r;
}

// The answer for an open regular file.
Response file_response(std::shared_ptr<const int> fd, const struct stat& st, std::string_view content_type,
                       const FileConditions& cond) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  auto with_headers = [&](int status) {
    Response r = ranged_empty(status);
    r.add_header("last-modified", http::http_date(mtime));
    return r;
  };
  // HTTP dates carry whole seconds: the file's time is compared truncated to seconds,
  // or a file modified at x.5 s would never match the date it was served with.
  if (cond.if_unmodified_since) {
    if (auto t = parse_http_date(*cond.if_unmodified_since); t && mtime > *t) return with_headers(412);
  }
  if (cond.if_modified_since) {
    if (auto t = parse_http_date(*cond.if_modified_since); t && mtime <= *t) return with_headers(304);
  }

  ByteRange range{0, size};
  int status = 200;
  if (cond.range) {
    RangeParse p = parse_range(*cond.range, size);
    if (p.outcome != RangeOutcome::One) {
      Response r = with_headers(416);
      r.add_header("content-range", "bytes */" + to_text_u(size));
      if (p.outcome == RangeOutcome::Multiple) {
        r.add_header("content-type", std::string(http::kTextPlain));
        r.body = std::string("Cannot serve multipart range requests");
      }
      return r;
    }
    range = p.range;
    status = 206;
  }
  Response r = with_headers(status);
  r.add_header("content-type", std::string(content_type));
  if (status == 206)
    r.add_header("content-range", "bytes " + to_text_u(range.first) + "-" + to_text_u(range.first + range.length - 1) +
                                      "/" + to_text_u(size));
  // Sent by the connection: from the page cache without a copy where it can.
  r.body = http::FileRange{std::move(fd), range.first, range.length};
  return r;
}

// File systems on which opening a file whose path is in the dentry cache does not wait
// for storage. A network or FUSE mount may ask its server on open: those, and any file
// system not listed, take the pool.
bool local_file_system(int fd) {
  struct statfs sf {};
  if (::fstatfs(fd, &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

Response open_file_response(const fs::path& canonical, std::string_view content_type, const FileConditions& cond) {
  const int raw = open_confined(canonical);
  if (raw < 0) {
    const int e = errno;
    return ranged_empty(e == ENOENT || e == EACCES || e == EPERM || e == ENOTDIR || e == ELOOP ? 404 : 500);
  }
  auto fd = http::own_fd(raw);
  struct stat st {};
  if (::fstat(raw, &st) != 0) return ranged_empty(500);
  // A FIFO, socket or device would block or never end; a directory has no bytes.
  if (!S_ISREG(st.st_mode)) return ranged_empty(404);
  return file_response(std::move(fd), st, content_type, cond);
}

std::optional<Response> open_file_without_waiting(const LanServerState& state, const std::string& decoded_path,
                                                  const FileConditions& cond) {
  MediaRoots roots = fresh_media_roots(*state.media_roots);
  if (!roots || decoded_path.find('\0') != std::string::npos) return std::nullopt;
  const std::string target = "/" + decoded_path;
  // O_PATH opens nothing: a device or FIFO is not touched before it is known to be a
  // regular file inside a root.
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED | RESOLVE_NO_MAGICLINKS;
  const long found = ::syscall(SYS_openat2, AT_FDCWD, target.c_str(), &how, sizeof how);
  if (found < 0) return std::nullopt;
  auto path_fd = http::own_fd(static_cast<int>(found));
  struct stat st {};
  // A file unlinked since has no name to confine.
  if (::fstat(*path_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return std::nullopt;
  if (!local_file_system(*path_fd)) return std::nullopt;
  // The name the descriptor really has, links resolved: confinement checks the file that
  // is open, so nothing can be swapped in between check and open.
  const std::string link = "/proc/self/fd/" + std::to_string(*path_fd);
  char real[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), real, sizeof real);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof real || real[0] != '/') return std::nullopt;
  const fs::path canonical(std::string(real, static_cast<size_t>(n)));
  if (std::none_of(roots->begin(), roots->end(), [&](const fs::path& root) { return inside(root, canonical); }))
    return std::nullopt;
  const int raw = ::open(link.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return std::nullopt;
  auto fd = http::own_fd(raw);
  struct stat opened {};
  if (::fstat(raw, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return std::nullopt;
  return file_response(std::move(fd), opened, mime_type_for(canonical), cond);
}

asio::awaitable<Response> serve_library_file(const LanServerState& state, std::string decoded_path,
                                             const Request& req) {
  FileConditions cond = file_conditions(req);
  if (auto answer = open_file_without_waiting(state, decoded_path, cond)) co_return std::move(*answer);
  auto serve = [state, path = std::move(decoded_path), cond = std::move(cond)]() {
    auto roots = current_media_roots(state);
    if (!roots) return std::move(roots).error();
    auto canonical = resolve_under_roots(**roots, fs::path("/" + path));
    if (!canonical) return http::empty_response(403);
    return open_file_response(*canonical, mime_type_for(*canonical), cond);
  };
  co_return co_await run_blocking(std::move(serve));
}

namespace {

// The decoded remainder of the path; a NUL would cut the name short at the system call
// and name another file, so it is refused like undecodable text.
Result<std::string, Response> decoded_file_path(const Request& req, std::string_view name) {
  auto p = http::path_text(req, name);
  if (!p) return fail(std::move(p).error());
  if (p->find('\0') != std::string::npos)
    return fail(http::text_response(400, "Invalid URL: path parameter `" + std::string(name) + "` holds a NUL byte"));
  return std::move(*p);
}

}  // namespace

// State as a parameter: the router may drop a handler's closure during a call.
asio::awaitable<Response> media_file(LanServerState state, bool check_capability, Request& req) {
  if (check_capability) {
    if (!admits_media_capability(req, state.capabilities.media_capability)) co_return unauthorized_response();
  }
  auto path = decoded_file_path(req, "path");
  if (!path) co_return std::move(path).error();
  co_return co_await serve_library_file(state, std::move(*path), req);
}

http::Handler handle_media_file(LanServerState state) {
  return [state = std::move(state)](Request& req) { return media_file(state, false, req); };
}

http::Handler handle_cast_media_file(LanServerState state) {
  return [state = std::move(state)](Request& req) { return media_file(state, true, req); };
}

}  // namespace vm
