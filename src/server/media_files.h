// The library file routes (/media for the phone, /cast-media for renderers) and the
// file response they share with the HLS routes: confinement to canonical roots, single
// byte ranges, conditional requests. A hot file on a local disk is opened on the I/O
// thread without waiting for storage; everything else is resolved on the blocking pool.
// (The two thread hand-offs of a pool open per range held one range reader at about
// half of nginx's throughput on a loaded machine; without them it is level.)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "server/http/message.h"
#include "server/lan_server.h"

namespace vm {

inline constexpr std::chrono::seconds kMediaRootTtl{2};

using MediaRoots = std::shared_ptr<const std::vector<std::filesystem::path>>;

// The allowed roots (canonical places, then the canonical cover directory), rebuilt on
// the first file request after they are `ttl` old.
struct MediaRootCache {
  struct Entry {
    std::chrono::steady_clock::time_point stamp;
    MediaRoots roots;
  };
  explicit MediaRootCache(std::chrono::steady_clock::duration ttl = kMediaRootTtl) : ttl(ttl) {}
  std::mutex mutex;
  std::optional<Entry> entry;
  std::chrono::steady_clock::duration ttl;
};

// The canonical form of `target` when it lies inside one of `roots` (component by
// component; equal to a root counts); none otherwise or when it cannot be canonicalised.
// A target holding a NUL byte is never resolved.
std::optional<std::filesystem::path> resolve_under_roots(std::span<const std::filesystem::path> roots,
                                                         const std::filesystem::path& target);

// The content type for a path's extension (ASCII case ignored), "application/octet-stream"
// when it has none or an unknown one.
std::string_view mime_type_for(const std::filesystem::path& path);

// The roots of the cache while they are fresh, else none; never blocks on the catalog.
MediaRoots fresh_media_roots(MediaRootCache& cache);

// The roots of the cache, rebuilt from the catalog when stale. Blocks on the catalog
// lock: call on the blocking pool. The error is the 500 answer (logged).
Result<MediaRoots, http::Response> current_media_roots(const LanServerState& state);

// The request's headers that the file response reads.
struct FileConditions {
  bool head = false;
  std::optional<std::string> range;
  std::optional<std::string> if_modified_since;
  std::optional<std::string> if_unmodified_since;
};
FileConditions file_conditions(const http::Request& req);

// Single-range answer of a "range" header for a file of `size` bytes.
struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
};
enum class RangeOutcome { None, One, Multiple, Unsatisfiable };
struct RangeParse {
  RangeOutcome outcome = RangeOutcome::None;
  ByteRange range;
};
RangeParse parse_range(std::string_view header, uint64_t size);

// An HTTP date (IMF-fixdate, or the two obsolete forms) as Unix seconds.
std::optional<int64_t> parse_http_date(std::string_view text);

// The file response for an already confined canonical path: opened without following
// the path anew (O_NOFOLLOW on the canonical name, O_NONBLOCK so a FIFO cannot hang),
// only regular files (others 404), 304/412, 200/206/416, the body as a file range that
// the connection sends (http/file_body.h). Opening and stat block: call on the
// blocking pool.
http::Response open_file_response(const std::filesystem::path& canonical, std::string_view content_type,
                                  const FileConditions& cond);

// The file answer on the calling thread for the usual case: fresh roots, and a regular
// file on a local file system whose whole path is in the kernel's dentry cache
// (RESOLVE_CACHED: the lookup fails rather than wait for storage). None whenever a
// step would wait or the file is not plainly servable (missing, outside the roots, not
// regular): the pool path answers those.
std::optional<http::Response> open_file_without_waiting(const LanServerState& state, const std::string& decoded_path,
                                                        const FileConditions& cond);

// The whole file route after decoding: roots, confinement (403), content type, file.
boost::asio::awaitable<http::Response> serve_library_file(const LanServerState& state, std::string decoded_path,
                                                          const http::Request& req);

// GET /media/{*path} and GET /cast-media/{capability}/{*path}.
http::Handler handle_media_file(LanServerState state);
http::Handler handle_cast_media_file(LanServerState state);

}  // namespace vm
