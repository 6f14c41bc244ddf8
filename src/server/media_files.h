// The library file routes (/media for the phone, /cast-media for renderers) and the
// file response they share with the HLS routes: confinement to canonical roots, single
// byte ranges (byte_range.h), conditional requests, types (mime_types.h). A hot file on a local disk is opened on the I/O
// thread without waiting for storage; everything else is resolved and opened in its
// place's queue of the file pool (global_state/file_pool.h), never on the catalog's
// pool: a share that hangs holds only its own queue, and past that queue's bound the
// answer is 503 "busy". (The two thread hand-offs of a pool open per range held one
// range reader at about half of nginx's throughput on a loaded machine; without them it
// is level.) Beside the files below the canonical roots, a title's own listed file is
// served (library/listed_files.h): a title found through a link to another disk plays.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
// How long a rebuild waits for a place's folder to be canonicalised; one that does not
// answer keeps its last canonical form (none before its first answer) until it does.
inline constexpr std::chrono::milliseconds kRootAnswerWait{1000};

struct MediaRootSet {
  // The canonical places that answered, then the canonical cover directory.
  std::vector<std::filesystem::path> roots;
  // Every place's path as stored, then the cover directory: the queue a request below
  // one of them reads in.
  std::vector<std::string> places;
};
using MediaRoots = std::shared_ptr<const MediaRootSet>;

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

  // A place folder's canonicalisation: begin_resolve answers none when the caller is to
  // run it, else when the one already under way began (a place that hangs has one, never
  // more); end_resolve records its outcome when it `answered` (none: the folder cannot be
  // canonicalised).
  std::optional<std::chrono::steady_clock::time_point> begin_resolve(const std::string& path);
  void end_resolve(const std::string& path, std::optional<std::filesystem::path> canonical, bool answered);
  bool resolving(const std::string& path) const;
  // The last canonical form of the place folder `path`, if it ever answered with one.
  std::optional<std::filesystem::path> last_root(const std::string& path) const;

 private:
  struct PlaceRootState {
    std::optional<std::filesystem::path> canonical;
    std::optional<std::chrono::steady_clock::time_point> resolving;  // since
  };
  struct Entry {
    std::chrono::steady_clock::time_point stamp;
    MediaRoots roots;
  };
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
  std::map<std::string, PlaceRootState> places_;
  const std::chrono::steady_clock::duration ttl_;
  const MediaRootClock clock_;
};

// The roots of the state's cache, rebuilt when stale: the places read from the catalog
// on the blocking pool, each folder canonicalised in its own queue of the file pool
// (waiting at most kRootAnswerWait). The error is the 500 answer (logged).
boost::asio::awaitable<Result<MediaRoots, http::Response>> current_media_roots(const LanServerState& state);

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
// the connection sends (http/file_body.h). Opening and stat block: call on a pool. With
// a `place`, a file that is not on a local file system has its body read in that
// place's queue of the file pool.
http::Response open_file_response(const std::filesystem::path& canonical, std::string_view content_type,
                                  const FileConditions& cond, const std::string* place = nullptr);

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
