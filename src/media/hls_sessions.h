// HLS sessions: one ffmpeg per session writing an fMP4 HLS playlist into a private
// directory, at most two at a time, reused for nearly the same request, evicted by fixed
// rules (among them: nobody has fetched from it for 15 s), and removed by a janitor once
// unused for a minute or grown too large.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "core/subprocess.h"
#include "media/hls_error.h"

namespace vm {

using HlsClock = std::chrono::steady_clock;

inline constexpr size_t kMaxHlsSessions = 2;
inline constexpr double kReuseWindowSecs = 0.75;
inline constexpr size_t kLogTailBytes = 2048;
inline constexpr uint64_t kSessionSizeLimit = 6ull << 30;  // 6 GiB

struct HlsRequest {
  std::string source;  // absolute path of the media file
  std::string ffmpeg;  // as ffmpeg_path() gives it
  int64_t movie_id = 0;
  double start_secs = 0;  // 0: the beginning
  bool transcode = false;  // false: remux
};

struct HlsStart {
  std::string session_id;
  std::string playlist_url;
};

struct HlsSession {
  std::string source;
  std::string dir;            // root joined with the id
  std::string canonical_dir;  // the file routes serve only below this
  HlsClock::time_point last_used{};
  std::optional<HlsClock::time_point> superseded_at;
  int64_t movie_id = 0;
  double start_secs = 0;
  ChildProcess child;
  bool transcode = false;
};
using HlsSessionTable = std::unordered_map<std::string, HlsSession>;

struct SessionPaths {
  std::string dir;
  std::string canonical_dir;
};

// Everything a test needs to shorten or redirect; the defaults are production's.
struct HlsConfig {
  std::string root;  // empty: hls_root_dir() at each start
  std::chrono::milliseconds playlist_wait{8000};
  std::chrono::milliseconds playlist_poll{100};
  std::chrono::milliseconds janitor_period{15000};
  std::chrono::milliseconds idle_limit{60000};
  // A session nobody has fetched from for this long has no player reading it: a full
  // table may evict it for any other title.
  std::chrono::milliseconds unused_limit{15000};
  uint64_t size_limit = kSessionSizeLimit;
  std::string render_node = "/dev/dri/renderD128";
  // ffprobe, asked for the audio codec of MPEG-TS sources before a remux.
  std::string ffprobe;  // empty: ffprobe_path()
};

// One session table with its janitor. The process uses one (hls_sessions()); tests make
// their own. Destroying a manager stops its janitor and every session.
class HlsManager {
 public:
  explicit HlsManager(HlsConfig config = {});
  ~HlsManager();
  HlsManager(const HlsManager&) = delete;
  HlsManager& operator=(const HlsManager&) = delete;

  // Reuses, evicts or creates a session and waits for its playlist (up to
  // playlist_wait): blocks; never call on an event loop.
  Result<HlsStart, HlsError> start(HlsRequest request);
  // Marks a session used; its paths, or none for an unknown id.
  std::optional<SessionPaths> touch(const std::string& id);
  // Empties the table, stops every session, removes the root, and refuses every later
  // start, so that nothing is left running after the exit handler.
  void stop_all();
  // The ids in the table (for tests and diagnostics).
  std::vector<std::string> session_ids() const;
  std::string root() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide manager, made on first use and never destroyed.
HlsManager& hls_sessions();

// TMPDIR (else /tmp) joined with "velmarin-hls-{uid}": per user, so that no other local
// user can pre-create it. Creates nothing.
std::string hls_root_dir();
// "/stream/{id}/master.m3u8"
std::string playlist_url(const std::string& session_id);

Result<HlsStart, HlsError> start_hls_session(HlsRequest request);
std::optional<SessionPaths> touch_session(const std::string& session_id);
void stop_all_hls_sessions();
// Removes `root` with everything in it; a missing root is no error, and a root that is
// not our own directory is refused rather than emptied.
Status remove_hls_root(const std::string& root);
// remove_hls_root(hls_root_dir()), printing "stale HLS temp root not removed: {}".
void remove_stale_hls_root();

// Kills ffmpeg, waits for it and removes the directory; failures are ignored.
void stop_session(HlsSession session);
// The last 2048 bytes of dir/ffmpeg.log, lossy UTF-8, trimmed; none when unreadable or
// blank.
std::optional<std::string> ffmpeg_log_tail(const std::string& dir);

// Same movie, same source (compared component by component) and same mode.
bool session_matches(const HlsSession& session, const HlsRequest& request);
bool same_path(const std::string& a, const std::string& b);
// Superseded and not used since.
bool is_superseded_idle(const HlsSession& session);
// The session a start reuses: matching, start positions less than 0.75 s apart.
const std::string* find_reusable(const HlsSessionTable& table, const HlsRequest& request);
// The victim of a full table: the least recently used matching session, else the least
// recently used superseded idle one, else the least recently used one that has not been
// used for `unused_limit` up to `now`; none means Busy.
std::optional<std::string> choose_victim(const HlsSessionTable& table, const HlsRequest& request,
                                         HlsClock::time_point now, HlsClock::duration unused_limit);
// Total size of the regular files directly in `dir` (links and subdirectories count
// nothing); none when `dir` cannot be listed.
std::optional<uint64_t> regular_file_bytes(const std::string& dir);
// Idle for more than `idle_limit`, else holding more than `size_limit` bytes.
bool session_expired(const HlsSession& session, HlsClock::time_point now, HlsClock::duration idle_limit,
                     uint64_t size_limit);

}  // namespace vm
