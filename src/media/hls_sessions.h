// HLS sessions: one ffmpeg per session writing an fMP4 HLS playlist into a private
// directory (hls_files.h), at most two at a time, reused and evicted by the table's rules
// (hls_table.h), and removed by a janitor once unused for a minute or grown too large.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "media/hls_error.h"
#include "media/hls_files.h"
#include "media/hls_table.h"

namespace vm {

struct HlsStart {
  std::string session_id;
  std::string playlist_url;
  // Where the stream begins in the source: for a remux the key frame at or before the
  // start asked for (a stream copy cannot cut between them); a reused session's own.
  double start_secs = 0;
};

// How far a session's stream reaches so far: it begins at `start_secs` of the source
// and its playlist lists `listed_secs` of it; `ended` once ffmpeg wrote the whole title.
struct HlsSpan {
  double start_secs = 0;
  double listed_secs = 0;
  bool ended = false;
  bool operator==(const HlsSpan&) const = default;
};

// Whether a player can seek the stream to `target` of the source: not before its start,
// and not beyond what it lists while it still grows (a player treats a growing playlist
// as live and clamps there).
bool span_reaches(const HlsSpan& span, double target);

// The span of a playlist's text: the sum of its segment durations (#EXTINF), and
// whether it carries #EXT-X-ENDLIST; `start_secs` stays 0.
HlsSpan playlist_span(std::string_view playlist);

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
  // The span of a session's stream as its playlist lists it now; none for an unknown id
  // or a playlist not written yet.
  std::optional<HlsSpan> span(const std::string& id) const;
  // The ids in the table (for tests and diagnostics).
  std::vector<std::string> session_ids() const;
  std::string root() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide manager, made on first use and never destroyed.
HlsManager& hls_sessions();

// "/stream/{id}/master.m3u8"
std::string playlist_url(const std::string& session_id);

Result<HlsStart, HlsError> start_hls_session(HlsRequest request);
std::optional<SessionPaths> touch_session(const std::string& session_id);
std::optional<HlsSpan> hls_session_span(const std::string& session_id);
void stop_all_hls_sessions();

// Kills ffmpeg, waits for it and removes the directory; failures are ignored.
void stop_session(HlsSession session);

}  // namespace vm
