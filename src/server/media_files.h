// The library file routes (/media for the phone, /cast-media for renderers) and the
// file response they share with the HLS routes: confinement to canonical roots, single
// byte ranges (byte_range.h), conditional requests, types (mime_types.h). A hot file on a local disk is opened on the I/O
// thread without waiting for storage; everything else is resolved on the blocking pool.
// (The two thread hand-offs of a pool open per range held one range reader at about
// half of nginx's throughput on a loaded machine; without them it is level.)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "server/byte_range.h"
#include "server/http/message.h"
#include "server/lan_server.h"
#include "server/mime_types.h"
#include "server/path_confinement.h"

namespace vm {

inline constexpr std::chrono::seconds kMediaRootTtl{2};

using MediaRoots = std::shared_ptr<const std::vector<std::filesystem::path>>;

using MediaRootClock = std::function<std::chrono::steady_clock::time_point()>;

// The allowed roots (canonical places, then the canonical cover directory), rebuilt on
// the first file request after they are `ttl` old by `clock` (current_media_roots).
// Safe to share between threads.
class MediaRootCache {
 public:
  explicit MediaRootCache(std::chrono::steady_clock::duration ttl = kMediaRootTtl,
                          MediaRootClock clock = std::chrono::steady_clock::now)
      : ttl_(ttl), clock_(std::move(clock)) {}

  // The roots kept while they are younger than the ttl, else none; never blocks on the
  // catalog.
  MediaRoots fresh() const;
  // Keeps `roots`, stamped now.
  void store(MediaRoots roots);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point stamp;
    MediaRoots roots;
  };
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
  const std::chrono::steady_clock::duration ttl_;
  const MediaRootClock clock_;
};

// The roots of the state's cache, rebuilt from the catalog when stale. Blocks on the
// catalog lock: call on the blocking pool. The error is the 500 answer (logged).
Result<MediaRoots, http::Response> current_media_roots(const LanServerState& state);

// The request's headers that the file response reads.
struct FileConditions {
  bool head = false;
  std::optional<std::string> range;
  std::optional<std::string> if_modified_since;
  std::optional<std::string> if_unmodified_since;
};
FileConditions file_conditions(const http::Request& req);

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
