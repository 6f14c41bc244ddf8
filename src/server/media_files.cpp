#include "server/media_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.h"
#include "global_state/blocking_pool.h"
#include "library/catalog.h"
#include "server/access.h"
#include "server/http/extract.h"
#include "server/http/http_date.h"

namespace vm {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Request;
using http::Response;

MediaRoots MediaRootCache::fresh() const {
  std::lock_guard lock(mutex_);
  if (entry_ && clock_() - entry_->stamp < ttl_) return entry_->roots;
  return nullptr;
}

void MediaRootCache::store(MediaRoots roots) {
  std::lock_guard lock(mutex_);
  entry_ = Entry{.stamp = clock_(), .roots = std::move(roots)};
}

Result<MediaRoots, Response> current_media_roots(const LanServerState& state) {
  MediaRootCache& cache = *state.media_roots;
  if (MediaRoots fresh = cache.fresh()) return fresh;
  std::vector<PlaceRoot> places;
  {
    auto rows = with_catalog(state.db, [](db::Connection& c) { return list_place_roots(c); });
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
  cache.store(shared);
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
    if (auto t = http::parse_http_date(*cond.if_unmodified_since); t && mtime > *t) return with_headers(412);
  }
  if (cond.if_modified_since) {
    if (auto t = http::parse_http_date(*cond.if_modified_since); t && mtime <= *t) return with_headers(304);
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
  MediaRoots roots = state.media_roots->fresh();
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
  if (std::none_of(roots->begin(), roots->end(), [&](const fs::path& root) { return path_inside(root, canonical); }))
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

// State as a parameter: the router may drop a handler's closure during a call.
asio::awaitable<Response> media_file(LanServerState state, bool check_capability, Request& req) {
  if (check_capability) {
    if (!admits_media_capability(req, state.capabilities.media_capability)) co_return unauthorized_response();
  }
  auto path = http::path_file_text(req, "path");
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
