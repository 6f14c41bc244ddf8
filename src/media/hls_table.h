// The HLS session table and its rules: at most two sessions, reused for nearly the same
// request, evicted by fixed rules (among them: nobody has fetched from it for 15 s), and
// expired when unused for a while or grown too large. Functions over a table that the
// manager (hls_sessions.h) holds under its lock; only the expiry reads the disk (a
// session folder's size).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/subprocess.h"

namespace vm {

using HlsClock = std::chrono::steady_clock;

inline constexpr size_t kMaxHlsSessions = 2;
inline constexpr double kReuseWindowSecs = 0.75;
inline constexpr uint64_t kSessionSizeLimit = 6ull << 30;  // 6 GiB

struct HlsRequest {
  std::string source;  // absolute path of the media file
  std::string ffmpeg;  // as ffmpeg_path() gives it
  int64_t movie_id = 0;
  double start_secs = 0;  // 0: the beginning
  bool transcode = false;  // false: remux
};

struct HlsSession {
  std::string source;
  std::string dir;            // root joined with the id
  std::string canonical_dir;  // the file routes serve only below this
  HlsClock::time_point last_used{};
  std::optional<HlsClock::time_point> superseded_at;
  int64_t movie_id = 0;
  double start_secs = 0;
  // Where its stream begins in the source: start_secs, or for a remux the key frame
  // before it.
  double stream_start_secs = 0;
  ChildProcess child;
  bool transcode = false;
};
using HlsSessionTable = std::unordered_map<std::string, HlsSession>;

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
// Idle for more than `idle_limit`, else holding more than `size_limit` bytes
// (regular_file_bytes of its directory).
bool session_expired(const HlsSession& session, HlsClock::time_point now, HlsClock::duration idle_limit,
                     uint64_t size_limit);

}  // namespace vm
