#include "media/hls_sessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/text.h"
#include "media/hls_command.h"
#include "media/hls_manager_state.h"
#include "media/probe.h"
#include "media/tools.h"

namespace vm {
namespace {

std::string wait_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return to_text(wait.count() / 1000);
  return to_fixed(static_cast<double>(wait.count()) / 1000.0, 3);
}

using Answer = Result<HlsStart, HlsError>;

// A media playlist of a few hours of 4 s segments is well under this.
constexpr std::streamsize kMaxPlaylistBytes = 4 << 20;

std::optional<std::string> read_playlist(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(kMaxPlaylistBytes), '\0');
  in.read(text.data(), kMaxPlaylistBytes);
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// A start that reuses a live session answers at once; none when it must make one.
// Under the table lock.
std::optional<Answer> reuse_locked(HlsManager::State& s, const HlsRequest& request) {
  if (s.closed) return Answer(fail(HlsError::spawn("HLS sessions are shut down")));
  if (const std::string* reuse = find_reusable(s.table, request)) {
    s.table.at(*reuse).last_used = HlsClock::now();
    return Answer(HlsStart{*reuse, playlist_url(*reuse), s.table.at(*reuse).stream_start_secs});
  }
  return std::nullopt;
}

// The ffmpeg command for the request, without its directory yet. May probe the encoders
// (once per manager) or the source: never under the table lock.
HlsCommand command_for(HlsManager::State& s, const HlsRequest& request) {
  HlsCommand cmd;
  cmd.ffmpeg = request.ffmpeg;
  cmd.source = request.source;
  cmd.start_secs = request.start_secs;
  cmd.transcode = request.transcode;
  cmd.render_node = s.config.render_node;
  if (request.transcode) {
    std::call_once(s.encoder_once, [&] {
      s.encoder = choose_encoder(probe_encoders(request.ffmpeg), render_node_opens(s.config.render_node));
    });
    cmd.encoder = s.encoder;
    // libx264 scales tall sources down. A probe that fails leaves the size alone: ffmpeg
    // then says what is wrong with the file.
    if (cmd.encoder == "libx264") {
      auto probe = probe_media(s.config.ffprobe.empty() ? ffprobe_path() : s.config.ffprobe, request.source);
      if (probe) cmd.source_height = probe->height;
    }
  } else if (is_mpegts_source(request.source)) {
    // AAC in MPEG-TS is ADTS framed and the fMP4 muxer refuses it unconverted, while the
    // converting filter refuses any other codec: ask which one it is.
    auto probe = probe_media(s.config.ffprobe.empty() ? ffprobe_path() : s.config.ffprobe, request.source);
    cmd.adts_audio = probe && probe->audio_codec == "aac";
  }
  return cmd;
}

// "{movie}-{nanoseconds since the epoch}-{counter}": unique within the process, and
// unlike any id of an earlier run.
std::string next_session_id(HlsManager::State& s, int64_t movie_id) {
  const uint64_t n = s.counter.fetch_add(1);
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (nanos < 0) nanos = 0;
  return to_text(movie_id) + "-" + to_text(nanos) + "-" + to_text_u(n);
}

// Takes a session out of the table, if it is still there.
std::optional<HlsSession> withdraw(HlsManager::State& s, const std::string& id) {
  std::optional<HlsSession> session;
  std::lock_guard lock(s.mutex);
  auto it = s.table.find(id);
  if (it == s.table.end()) return session;
  session = std::move(it->second);
  s.table.erase(it);
  return session;
}

// Gives the session its ffmpeg, and marks the other sessions of the same title
// superseded. False, `child` left alone, when the session left the table meanwhile.
bool attach_child(HlsManager::State& s, const std::string& id, const HlsRequest& request, ChildProcess& child) {
  std::lock_guard lock(s.mutex);
  auto it = s.table.find(id);
  if (it == s.table.end()) return false;
  it->second.child = std::move(child);
  const auto now = HlsClock::now();
  it->second.last_used = now;
  for (auto& [other_id, other] : s.table)
    if (other_id != id && session_matches(other, request)) other.superseded_at = now;
  return true;
}

}  // namespace

HlsSpan playlist_span(std::string_view playlist) {
  HlsSpan span;
  constexpr std::string_view kSegment = "#EXTINF:";
  while (!playlist.empty()) {
    const size_t nl = playlist.find('\n');
    std::string_view line = playlist.substr(0, nl);
    playlist = nl == std::string_view::npos ? std::string_view() : playlist.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "#EXT-X-ENDLIST") span.ended = true;
    if (!line.starts_with(kSegment)) continue;
    line.remove_prefix(kSegment.size());
    if (auto secs = parse_f64(line.substr(0, line.find(','))); secs && std::isfinite(*secs) && *secs > 0) span.listed_secs += *secs;
  }
  return span;
}

bool span_reaches(const HlsSpan& span, double target) {
  return target >= span.start_secs && (span.ended || target <= span.start_secs + span.listed_secs);
}

HlsManager::HlsManager(HlsConfig config) : state_(std::make_shared<State>(std::move(config))) {}

HlsManager::~HlsManager() {
  stop_janitor(*state_);
  std::vector<HlsSession> sessions;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& [id, session] : state_->table) sessions.push_back(std::move(session));
    state_->table.clear();
  }
  for (auto& session : sessions) stop_session(std::move(session));
}

std::string HlsManager::root() const { return state_->root(); }

std::vector<std::string> HlsManager::session_ids() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  for (const auto& [id, session] : state_->table) ids.push_back(id);
  return ids;
}

Result<HlsStart, HlsError> HlsManager::start(HlsRequest request) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (auto answer = reuse_locked(s, request)) return std::move(*answer);
  }
  HlsCommand cmd = command_for(s, request);
  double begins = std::max(0.0, request.start_secs);
  if (!request.transcode && begins > 0)
    if (auto key = keyframe_at_or_before(s.config.ffprobe.empty() ? ffprobe_path() : s.config.ffprobe, request.source,
                                         begins))
      begins = *key;

  // The table lock guards the table only: stopping a victim (kill, reap, removing a
  // folder of thousands of segments) and spawning ffmpeg run after it is released, or
  // every segment request of the other session would wait for them. The new session
  // holds its place in the table from the start, without a child yet, so that the
  // table's bound, reuse and eviction rules see it as they would a running one.
  std::string id;
  std::string dir;
  std::optional<HlsSession> evicted;
  std::optional<HlsError> refused;
  {
    std::lock_guard lock(s.mutex);
    // Another start may have made a matching session while this one probed.
    if (auto answer = reuse_locked(s, request)) return std::move(*answer);

    if (s.table.size() >= kMaxHlsSessions) {
      auto victim = choose_victim(s.table, request, HlsClock::now(), s.config.unused_limit);
      if (!victim) return fail(HlsError::busy());
      auto it = s.table.find(*victim);
      evicted = std::move(it->second);
      s.table.erase(it);
    }

    id = next_session_id(s, request.movie_id);
    if (auto paths = make_session_dir(s.root(), id); !paths) {
      refused = HlsError::spawn(paths.error().chain());
    } else {
      dir = paths->dir;
      HlsSession session;
      session.source = request.source;
      session.dir = dir;
      session.canonical_dir = std::move(paths->canonical_dir);
      session.last_used = HlsClock::now();
      session.movie_id = request.movie_id;
      session.start_secs = request.start_secs;
      session.stream_start_secs = begins;
      session.transcode = request.transcode;
      s.table.emplace(id, std::move(session));
    }
  }
  // The victim goes before its successor starts: both may need the same encoder.
  if (evicted) stop_session(std::move(*evicted));
  if (refused) return fail(std::move(*refused));

  cmd.dir = dir;
  const std::string log = dir + "/ffmpeg.log";
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log_fd >= 0) ::close(log_fd);
  auto child = ChildProcess::spawn(hls_ffmpeg_args(cmd), {.log_path = log_fd >= 0 ? log : std::string()});
  if (!child) {
    std::string message = child.error().chain();
    if (auto tail = ffmpeg_log_tail(dir)) message += ": " + *tail;
    withdraw(s, id);
    remove_session_dir(dir);
    return fail(HlsError::spawn(std::move(message)));
  }
  if (!attach_child(s, id, request, *child)) {
    // Evicted, or every session stopped, while ffmpeg was starting: its folder is gone,
    // so no playlist can come (what a wait for it would have answered, sooner).
    child->kill_and_wait();
    remove_session_dir(dir);
    if (s.closing.load()) return fail(HlsError::spawn("HLS sessions are shut down"));
    return fail(HlsError::timeout());
  }

  start_janitor(s);

  if (wait_for_playlist(dir, s.config.playlist_wait, s.config.playlist_poll, s.closing))
    return HlsStart{id, playlist_url(id), begins};

  // Whether ffmpeg has ended is read before its log, so that the log is complete then.
  auto session = withdraw(s, id);
  const bool ended = session && session->child.try_wait().has_value();
  auto tail = ffmpeg_log_tail(dir);
  auto error_line = request.transcode ? ffmpeg_error_line(dir) : std::nullopt;
  if (session) stop_session(std::move(*session));
  if (s.closing.load()) return fail(HlsError::spawn("HLS sessions are shut down"));
  if (request.transcode) {
    // An encoder's log ends with its settings and progress, not with why it stopped: a
    // transcode that ended says its last error; one still converting is too slow for
    // this computer, which is no failure of the title.
    if (ended && error_line) return fail(HlsError::spawn("ffmpeg could not convert this title: " + *error_line));
    if (!ended) return fail(HlsError::timeout());
  }
  if (tail) return fail(HlsError::spawn("no HLS playlist after " + wait_text(s.config.playlist_wait) + "s; ffmpeg said: " + *tail));
  return fail(HlsError::timeout());
}

std::optional<HlsSpan> HlsManager::span(const std::string& id) const {
  std::string dir;
  double start = 0;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->table.find(id);
    if (it == state_->table.end()) return std::nullopt;
    dir = it->second.dir;
    start = it->second.stream_start_secs;
  }
  // Read after the lock: ffmpeg replaces the playlist by a rename, so a read sees a whole one.
  auto text = read_playlist(dir + "/" + std::string(kHlsPlaylistName));
  if (!text) return std::nullopt;
  HlsSpan span = playlist_span(*text);
  span.start_secs = start;
  return span;
}

std::optional<SessionPaths> HlsManager::touch(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->table.find(id);
  if (it == state_->table.end()) return std::nullopt;
  it->second.last_used = HlsClock::now();
  return SessionPaths{it->second.dir, it->second.canonical_dir};
}

void HlsManager::stop_all() {
  std::vector<HlsSession> sessions;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->closing = true;
    for (auto& [id, session] : state_->table) sessions.push_back(std::move(session));
    state_->table.clear();
  }
  for (auto& session : sessions) stop_session(std::move(session));
  (void)remove_hls_root(state_->root());
}

HlsManager& hls_sessions() {
  // Used by detached work until the process ends: never destroyed.
  static HlsManager* manager = new HlsManager();
  return *manager;
}

std::string playlist_url(const std::string& session_id) {
  return "/stream/" + session_id + "/" + std::string(kHlsPlaylistName);
}

Result<HlsStart, HlsError> start_hls_session(HlsRequest request) { return hls_sessions().start(std::move(request)); }
std::optional<SessionPaths> touch_session(const std::string& session_id) { return hls_sessions().touch(session_id); }
std::optional<HlsSpan> hls_session_span(const std::string& session_id) { return hls_sessions().span(session_id); }
void stop_all_hls_sessions() { hls_sessions().stop_all(); }

void stop_session(HlsSession session) {
  session.child.kill_and_wait();
  remove_session_dir(session.dir);
}

}  // namespace vm
