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

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.h"
#include "global_state/blocking_pool.h"
#include "global_state/file_pool.h"
#include "library/catalog.h"
#include "library/listed_files.h"
#include "server/access.h"
#include "server/http/extract.h"
#include "server/http/file_body.h"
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
  // Only the places still listed keep their last form (and those still resolving).
  std::erase_if(places_, [&](const auto& kv) {
    return !kv.second.resolving && std::find(roots->places.begin(), roots->places.end(), kv.first) == roots->places.end();
  });
  entry_ = Entry{.stamp = clock_(), .roots = std::move(roots)};
}

std::optional<std::chrono::steady_clock::time_point> MediaRootCache::begin_resolve(const std::string& path) {
  std::lock_guard lock(mutex_);
  PlaceRootState& p = places_[path];
  if (p.resolving) return p.resolving;
  p.resolving = std::chrono::steady_clock::now();
  return std::nullopt;
}

void MediaRootCache::end_resolve(const std::string& path, std::optional<fs::path> canonical, bool answered) {
  std::lock_guard lock(mutex_);
  PlaceRootState& p = places_[path];
  p.resolving.reset();
  if (answered) p.canonical = std::move(canonical);
}

bool MediaRootCache::resolving(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = places_.find(path);
  return it != places_.end() && it->second.resolving;
}

std::optional<fs::path> MediaRootCache::last_root(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = places_.find(path);
  if (it == places_.end()) return std::nullopt;
  return it->second.canonical;
}

namespace {

// The outcome of each folder's canonicalisation as it arrives.
struct RootAnswers {
  explicit RootAnswers(size_t n) : got(n) {}
  std::mutex mutex;
  std::vector<std::optional<std::optional<fs::path>>> got;  // outer none: no answer yet
};

constexpr std::chrono::milliseconds kRootPoll{10};

}  // namespace

asio::awaitable<Result<MediaRoots, Response>> current_media_roots(const LanServerState& state) {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<MediaRootCache> cache = state.media_roots;
  if (MediaRoots fresh = cache->fresh()) co_return fresh;
  auto read = [db = state.db] { return with_catalog(db, [](db::Connection& c) { return list_place_roots(c); }); };
  Result<std::vector<PlaceRoot>> rows = co_await run_blocking(blocking_pool(), std::move(read));
  if (!rows) co_return fail(api_internal_error("query", rows.error()));

  // The folders: every place, then the cover directory.
  std::vector<std::string> folders;
  for (const auto& p : *rows) folders.push_back(p.path);
  if (!state.cover_dir.empty()) folders.push_back(state.cover_dir.string());

  auto answers = std::make_shared<RootAnswers>(folders.size());
  std::vector<size_t> own, others;  // canonicalised here; under way for another request
  const Clock::time_point now = Clock::now();
  Clock::time_point deadline = now;
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::string& folder = folders[i];
    if (folder.find('\0') != std::string::npos) {
      answers->got[i].emplace();
      continue;
    }
    if (auto since = cache->begin_resolve(folder)) {
      // Waited for while it is young; one older than the wait is a place that does not
      // answer, and its last form serves at once.
      if (*since + kRootAnswerWait > now) {
        others.push_back(i);
        deadline = std::max(deadline, *since + kRootAnswerWait);
      }
      continue;
    }
    auto canonicalise = [answers, cache, folder, i] {
      std::error_code ec;
      fs::path c = fs::canonical(folder, ec);
      std::optional<fs::path> got = ec ? std::nullopt : std::optional<fs::path>(std::move(c));
      cache->end_resolve(folder, got, true);
      std::lock_guard lock(answers->mutex);
      answers->got[i] = std::move(got);
    };
    if (!queue_file_read(folder, std::move(canonicalise))) {
      cache->end_resolve(folder, std::nullopt, false);
      continue;
    }
    own.push_back(i);
    deadline = std::max(deadline, now + kRootAnswerWait);
  }
  // Most folders answer within microseconds; the wait is for those that do not.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    bool done = std::none_of(others.begin(), others.end(), [&](size_t i) { return cache->resolving(folders[i]); });
    if (done) {
      std::lock_guard lock(answers->mutex);
      done = std::all_of(own.begin(), own.end(), [&](size_t i) { return answers->got[i].has_value(); });
    }
    if (done || Clock::now() >= deadline) break;
    timer.expires_after(kRootPoll);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  auto set = std::make_shared<MediaRootSet>();
  set->places = folders;
  {
    std::lock_guard lock(answers->mutex);
    for (size_t i = 0; i < folders.size(); ++i) {
      std::optional<fs::path> root = answers->got[i] ? *answers->got[i] : cache->last_root(folders[i]);
      if (root) set->roots.push_back(std::move(*root));
    }
  }
  MediaRoots shared = std::move(set);
  cache->store(shared);
  co_return shared;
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

Response open_file_response(const fs::path& canonical, std::string_view content_type, const FileConditions& cond,
                            const std::string* place) {
  const int raw = open_confined(canonical);
  if (raw < 0) {
    const int e = errno;
    return ranged_empty(e == ENOENT || e == EACCES || e == EPERM || e == ENOTDIR || e == ELOOP ? 404 : 500);
  }
  auto fd = place && !local_file_system(raw) ? http::own_remote_fd(raw, *place) : http::own_fd(raw);
  struct stat st {};
  if (::fstat(raw, &st) != 0) return ranged_empty(500);
  // A FIFO, socket or device would block or never end; a directory has no bytes.
  if (!S_ISREG(st.st_mode)) return ranged_empty(404);
  return file_response(std::move(fd), st, content_type, cond);
}

std::optional<Response> open_file_without_waiting(const LanServerState& state, const std::string& decoded_path,
                                                  const FileConditions& cond) {
  MediaRoots set = state.media_roots->fresh();
  if (!set || decoded_path.find('\0') != std::string::npos) return std::nullopt;
  const std::vector<fs::path>* roots = &set->roots;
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

namespace {

bool has_dot_component(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == "." || part == ".."; });
}

// The queue a request reads in: the place whose stored path holds the target, else the
// root (canonical place or cover directory) that holds it, else one for everything else.
std::string queue_of(const MediaRootSet& set, const fs::path& target) {
  const std::string* best = nullptr;
  for (const auto& p : set.places)
    if (path_inside(std::string_view(p), std::string_view(target.native())) && (!best || p.size() > best->size())) best = &p;
  if (best) return *best;
  for (const auto& root : set.roots)
    if (path_inside(root, target)) return root.string();
  return std::string();
}

// What the first step in the file queue found.
struct Resolved {
  std::optional<Response> answer;
  std::optional<fs::path> outside;  // canonical, but under no root: a listed file?
};

}  // namespace

asio::awaitable<Response> serve_library_file(const LanServerState& state, std::string decoded_path,
                                             const Request& req) {
  FileConditions cond = file_conditions(req);
  if (auto answer = open_file_without_waiting(state, decoded_path, cond)) co_return std::move(*answer);
  auto rebuilt = co_await current_media_roots(state);
  if (!rebuilt) co_return std::move(rebuilt).error();
  MediaRoots set = std::move(*rebuilt);
  // The roots were only stale: a burst of requests (a page of covers) opens at once
  // instead of filling the place's queue.
  if (auto answer = open_file_without_waiting(state, decoded_path, cond)) co_return std::move(*answer);
  const fs::path target("/" + decoded_path);
  if (decoded_path.find('\0') != std::string::npos) co_return http::empty_response(403);
  const std::string queue = queue_of(*set, target);

  auto resolve = [set, target, cond, queue]() {
    Resolved r;
    std::error_code ec;
    fs::path canonical = fs::canonical(target, ec);
    if (ec) {
      r.answer = http::empty_response(403);
    } else if (std::any_of(set->roots.begin(), set->roots.end(),
                           [&](const fs::path& root) { return path_inside(root, canonical); })) {
      r.answer = open_file_response(canonical, mime_type_for(canonical), cond, &queue);
    } else {
      r.outside = std::move(canonical);
    }
    return r;
  };
  auto resolving = run_file_read(queue, std::move(resolve));
  std::optional<Resolved> resolved = co_await std::move(resolving);
  if (!resolved) co_return http::busy_response();
  if (resolved->answer) co_return std::move(*resolved->answer);

  // Outside every root: served only when the catalog lists this very path as a title's
  // own file (a title found through a link to another disk), never a whole link target.
  if (has_dot_component(target)) co_return http::empty_response(403);
  auto lookup = [db = state.db, path = target.string()] {
    return with_catalog(db, [&](db::Connection& c) { return is_listed_file(c, path); });
  };
  Result<bool> listed = co_await run_blocking(blocking_pool(), std::move(lookup));
  if (!listed) co_return api_internal_error("query", listed.error());
  if (!*listed) co_return http::empty_response(403);
  // The canonical name holds no link: open_confined refuses one swapped in since.
  auto open = [canonical = std::move(*resolved->outside), cond, queue]() {
    return open_file_response(canonical, mime_type_for(canonical), cond, &queue);
  };
  auto opening = run_file_read(queue, std::move(open));
  std::optional<Response> opened = co_await std::move(opening);
  if (!opened) co_return http::busy_response();
  co_return std::move(*opened);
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
