#include "cast/hub.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <variant>

#include "cast/cast_url.h"
#include "cast/poller.h"
#include "cast/renderer_driver.h"
#include "cast/session_records.h"
#include "global_state/blocking_pool.h"
#include "library/catalog.h"
#include "library/episode.h"
#include "library/playability.h"
#include "media/probe.h"
#include "media/tools.h"

namespace vm {

namespace asio = boost::asio;
using CastResult = Result<CastState, CastError>;

asio::awaitable<CastOutcome> stop_device(DeviceCommander& commander, CastDevice device) {
  auto op = commander.send(std::move(device), StopCommand{});
  co_return co_await std::move(op);
}

Result<HlsStart, HlsError> start_cast_hls(const std::string& file_path, int64_t movie_id, bool transcode,
                                          double start_secs) {
  HlsRequest request;
  request.source = file_path;
  request.ffmpeg = ffmpeg_path();
  request.movie_id = movie_id;
  request.start_secs = start_secs;
  request.transcode = transcode;
  return start_hls_session(std::move(request));
}

namespace {

// Blocking hub work that throws answers Protocol "{context}: {what}".
auto task_failed(std::string context) {
  return [context = std::move(context)](std::string_view what) {
    return fail(CastError::protocol(context + ": " + std::string(what)));
  };
}

struct PlayTarget {
  int64_t episode = 0;
  std::string file;
  std::string title;
  double start_secs = 0.0;               // the resume point, unless it is (near) the end
  std::optional<double> duration_secs;   // the file's: a film's from the catalog, else probed now
};

// A resume point this close to the end starts the title again from the beginning.
constexpr double kResumeNearEndSecs = 10.0;

// Steps 3 to 6 of play: the movie under the catalog lock, the recorded episode, its
// file and the title.
Result<PlayTarget, CastError> read_play_target(const DbHandle& db, int64_t movie_id, int64_t episode) {
  Result<std::optional<Movie>> movie = with_catalog(db, [&](db::Connection& c) { return get_movie(c, movie_id); });
  if (!movie) return fail(CastError::protocol(movie.error().outer()));
  if (!*movie) return fail(CastError::movie_not_found(movie_id));
  const Movie& m = **movie;
  PlayTarget t;
  t.episode = effective_episode(m, episode);
  auto file = episode_file(m, t.episode);
  if (!file) return fail(CastError::episode_not_found(movie_id, t.episode));
  t.file = std::move(*file);
  t.title = m.title ? *m.title : kUntitledCastTitle;
  // A series row's duration is not its episodes': an episode's file is probed here, as is
  // a film the catalog has not probed yet. A probe that fails leaves it unknown.
  if (!m.children_json && m.duration && *m.duration > 0) {
    t.duration_secs = m.duration;
  } else if (auto probed = probe_media(ffprobe_path(), t.file); probed && probed->duration) {
    t.duration_secs = probed->duration;
  }
  for (const PlaybackProgress& p : m.progress)
    if (p.episode == t.episode && std::isfinite(p.position_secs) && p.position_secs > 0) t.start_secs = p.position_secs;
  if (t.duration_secs && t.start_secs >= *t.duration_secs - kResumeNearEndSecs) t.start_secs = 0.0;
  return t;
}

struct MediaChoice {
  std::string url;
  std::string mode;
  std::optional<CastStream> stream;  // an HLS stream's session and where it begins
};

Result<MediaChoice, CastError> start_stream(const CastStream& from, double start_secs, const std::string& mode) {
  auto started = start_cast_hls(from.file, from.movie_id, from.transcode, start_secs);
  if (!started) return fail(cast_error_from_hls(started.error()));
  CastStream stream = from;
  stream.hls_session = started->session_id;
  stream.start_secs = started->start_secs;
  return MediaChoice{cast_stream_url(from.served, from.capability, started->session_id), mode, std::move(stream)};
}

// Step 7 for a kind whose row takes HLS streams (a Chromecast): the file itself when it
// plays directly, else an HLS stream made from the start point, so that the receiver,
// which treats the growing playlist as live, need not seek beyond what it lists.
Result<MediaChoice, CastError> chromecast_media(const DbHandle& db, int64_t movie_id, int64_t episode,
                                                const std::string& file, const SocketAddrV4& address,
                                                const std::string& capability, double start_secs) {
  auto playability = resolve_playability(db, movie_id, episode);
  if (!playability) return fail(CastError::protocol(playability.error().outer()));
  if (*playability == "direct") return MediaChoice{cast_media_url(address, capability, file), "direct"};
  const bool hw_accel = with_catalog(db, [](db::Connection& c) { return hw_accel_enabled(c); });
  auto transcode = parse_stream_mode(*playability, hw_accel);
  if (!transcode) return fail(cast_error_from_hls(transcode.error()));
  return start_stream(CastStream{.movie_id = movie_id, .file = file, .transcode = *transcode, .served = address,
                                  .capability = capability},
                      start_secs, *playability);
}

DeviceCommand renderer_command(const CastControl& request) {
  switch (request.kind) {
    case CastControl::Kind::Pause: return PauseCommand{};
    case CastControl::Kind::Stop: return StopCommand{};
    case CastControl::Kind::Seek: return SeekCommand{request.value};
    case CastControl::Kind::Volume: return VolumeCommand{request.value};
  }
  return PauseCommand{};
}

}  // namespace

Result<CastDevice, CastError> CastHub::find_device(const std::string& id) const {
  std::lock_guard lock(devices_mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return fail(CastError::device_not_found(id));
  return it->second;
}

std::vector<CastDevice> CastHub::devices() const {
  std::lock_guard lock(devices_mutex_);
  std::vector<CastDevice> out;
  out.reserve(devices_.size());
  for (const auto& [id, d] : devices_) out.push_back(d);
  return out;
}

void CastHub::replace_devices(const std::vector<CastDevice>& devices) {
  std::unordered_map<std::string, CastDevice> fresh;
  for (const auto& d : devices) fresh.emplace(d.id, d);
  std::lock_guard lock(devices_mutex_);
  devices_ = std::move(fresh);
}

void CastHub::add_device(const CastDevice& device) {
  std::lock_guard lock(devices_mutex_);
  devices_[device.id] = device;
}

CastState CastHub::snapshot() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

CastHub::SessionView CastHub::session_view() const {
  std::lock_guard lock(session_mutex_);
  return {session_, session_generation_};
}

PollApplied CastHub::apply_poll(const PollTicket& ticket, const PlaybackStatus& status, CastState& after,
                                std::chrono::steady_clock::duration load_start_limit) {
  std::lock_guard lock(session_mutex_);
  PollApplied applied = apply_poll_status(session_, session_generation_, ticket, status, &watch_,
                                          std::chrono::steady_clock::now(), load_start_limit);
  if (applied.foreign) foreign_device_ = ticket.device_id;
  if (applied.changed) {
    // The session moved on: a poll still in flight applies to nothing.
    if (applied.foreign || applied.load_failed) ++session_generation_;
    after = session_;
  }
  return applied;
}

bool CastHub::start_unconfirmed() const {
  std::lock_guard lock(session_mutex_);
  return watch_.start != PlayStart::Playing;
}

void CastHub::replace_session(CastState state) {
  std::lock_guard lock(session_mutex_);
  session_ = std::move(state);
  ++session_generation_;
  ++play_generation_;
  play_device_.clear();
  watch_ = {};
  foreign_device_.clear();
}

void CastHub::use_route_lookup(RouteLookup lookup) {
  std::lock_guard lock(session_mutex_);
  route_lookup_ = std::move(lookup);
}

void CastHub::use_commander(std::shared_ptr<DeviceCommander> commander) {
  std::lock_guard lock(session_mutex_);
  commander_ = std::move(commander);
}

std::shared_ptr<DeviceCommander> CastHub::active_commander() const {
  std::lock_guard lock(session_mutex_);
  return commander_ ? commander_ : default_device_commander();
}

CastResult CastHub::select(const SseBus& bus, const std::string& device_id) {
  VM_TRY(CastDevice device, find_device(device_id));
  CastState copy;
  {
    std::lock_guard lock(session_mutex_);
    session_.device_id = device.id;
    session_.device_name = device.name;
    session_.movie_id.reset();
    session_.title.reset();
    session_.mode.reset();
    session_.playing = false;
    session_.position_secs = 0.0;
    ++session_generation_;
    ++play_generation_;
    play_device_.clear();
    watch_ = {};
    foreign_device_.clear();
    copy = session_;
  }
  publish_cast_state(bus, copy);
  return copy;
}

asio::awaitable<CastResult> CastHub::play(DbHandle db, SseBus bus, std::string device_id, int64_t movie_id,
                                          int64_t episode, std::optional<SocketAddrV4> address,
                                          std::string media_capability) {
  auto device = find_device(device_id);
  if (!device) co_return fail(std::move(device).error());
  if (!address) co_return fail(CastError::server_not_running());
  uint64_t mine = 0;
  RouteLookup route;
  {
    std::lock_guard lock(session_mutex_);
    mine = ++play_generation_;
    play_device_ = device->id;
    route = route_lookup_ ? route_lookup_ : RouteLookup(route_source_towards);
  }
  const SocketAddrV4 served = cast_server_address(*device, *address, route);
  auto still_current = [this, mine] {
    std::lock_guard lock(session_mutex_);
    return play_generation_ == mine;
  };

  auto read = [db, movie_id, episode]() { return read_play_target(db, movie_id, episode); };
  // Each awaitable is made before its co_await: g++ 12 destroys temporaries of a
  // co_await expression twice.
  auto read_op = run_blocking_or(blocking_pool(), std::move(read), task_failed("catalog task"));
  auto target = co_await std::move(read_op);
  if (!target) co_return fail(std::move(target).error());

  std::shared_ptr<DeviceCommander> commander = active_commander();
  // Resume: the paused session's own title on its own device goes on where it stands.
  bool resumable = false;
  {
    std::lock_guard lock(session_mutex_);
    resumable = play_generation_ == mine && session_.device_id == device->id && session_.movie_id == movie_id &&
                session_.episode == target->episode && !session_.playing && foreign_device_.empty();
  }
  if (resumable) {
    DeviceCommand resume{ResumeCommand{}};
    CastDevice resume_device = *device;
    auto resume_op = commander->send(std::move(resume_device), std::move(resume));
    auto resumed = co_await std::move(resume_op);
    CastState copy;
    bool applied = false;
    {
      std::lock_guard lock(session_mutex_);
      if (resumed && play_generation_ == mine && session_.device_id == device->id && session_.movie_id == movie_id) {
        session_.playing = true;
        watch_.control = PlayWatch::Control{true, std::chrono::steady_clock::now()};
        ++session_generation_;
        copy = session_;
        applied = true;
      }
    }
    if (applied) {
      answered_controls_.fetch_add(1);
      publish_cast_state(bus, copy);
      wake_.notify();
      co_return copy;
    }
    if (resumed) co_return fail(CastError::protocol(kSupersededPlay));
    std::fprintf(stderr, "cast resume failed, loading anew: %s\n", resumed.error().text().c_str());
  }

  MediaChoice media;
  if (renderer_driver(device->protocol).hls_stream) {
    auto choose = [db, movie_id, episode = target->episode, file = target->file, addr = served, media_capability,
                   start = target->start_secs]() {
      return chromecast_media(db, movie_id, episode, file, addr, media_capability, start);
    };
    auto choose_op = run_blocking_or(blocking_pool(), std::move(choose), task_failed("hls start task"));
    auto chosen = co_await std::move(choose_op);
    if (!chosen) co_return fail(std::move(chosen).error());
    media = std::move(*chosen);
  } else {
    media = {cast_media_url(served, media_capability, target->file), "direct"};
  }

  // Named, not temporaries of the call (see send_device_command's callers).
  DeviceCommand load{LoadCommand{media.url, target->title, still_current, target->start_secs, target->duration_secs,
                                 media.stream ? media.stream->start_secs : 0.0}};
  CastDevice load_device = *device;
  auto load_op = commander->send(std::move(load_device), std::move(load));
  auto loaded = co_await std::move(load_op);
  if (!loaded) co_return fail(std::move(loaded).error());

  CastState copy;
  bool superseded = false;
  bool replaced_here = false;  // a later play went to this same device: its load replaces ours
  {
    std::lock_guard lock(session_mutex_);
    superseded = play_generation_ != mine;
    replaced_here = play_device_ == device->id;
    if (!superseded) {
      session_.device_id = device->id;
      session_.device_name = device->name;
      session_.movie_id = movie_id;
      session_.episode = target->episode;
      session_.title = target->title;
      session_.playing = true;
      session_.position_secs = target->start_secs;
      session_.mode = media.mode;
      ++session_generation_;
      watch_ = PlayWatch::for_play(media.url, target->duration_secs, target->start_secs,
                                   std::chrono::steady_clock::now());
      stream_ = media.stream;
      if (stream_) {
        watch_.offset_secs = stream_->start_secs;
        stream_->title = target->title;
        stream_->duration_secs = target->duration_secs;
      }
      foreign_device_.clear();
      copy = session_;
    }
  }
  if (superseded) {
    if (!replaced_here) {
      // The load started playback after the operation that superseded it: undo it.
      auto stop_op = stop_device(*commander, *device);
      (void)co_await std::move(stop_op);
    }
    co_return fail(CastError::protocol(kSupersededPlay));
  }
  publish_cast_state(bus, copy);
  wake_.notify();
  co_return copy;
}

asio::awaitable<CastResult> CastHub::control(DbHandle db, SseBus bus, std::string device_id, CastControl request) {
  auto device = find_device(device_id);
  if (!device) co_return fail(std::move(device).error());
  const bool stop = request.kind == CastControl::Kind::Stop;
  bool taken_over = false;
  {
    std::lock_guard lock(session_mutex_);
    taken_over = foreign_device_ == device->id;
    // A stop supersedes a load still under way at once: the load's Play step, queued
    // before it, must not start playback.
    if (stop) {
      ++play_generation_;
      play_device_.clear();
    }
  }
  // What plays there now is another sender's: nothing of it is paused, sought or stopped.
  if (taken_over && (request.kind == CastControl::Kind::Pause || request.kind == CastControl::Kind::Seek))
    co_return fail(CastError::protocol((device->name.empty() ? device->id : device->name) +
                                       " is playing something else"));
  if (request.kind == CastControl::Kind::Seek) {
    auto restream_op = seek_by_restream(db, bus, *device, request.value);
    if (auto restreamed = co_await std::move(restream_op)) co_return std::move(*restreamed);
  }
  std::shared_ptr<DeviceCommander> commander = active_commander();
  CastOutcome sent{};
  if (!(taken_over && stop)) {
    auto send_op = stop ? stop_device(*commander, *device) : commander->send(*device, renderer_command(request));
    sent = co_await std::move(send_op);
  }
  // A renderer that is gone can never acknowledge a stop: the session ends here all the
  // same, and the caller still gets the error. A renderer's own refusal changes nothing.
  std::optional<CastError> unanswered;
  if (!sent) {
    if (request.kind != CastControl::Kind::Stop || !sent.error().no_answer) co_return fail(std::move(sent).error());
    unanswered = std::move(sent).error();
  }

  if (sent) answered_controls_.fetch_add(1);
  CastState copy;
  std::optional<std::pair<int64_t, int64_t>> stopped_title;
  double stopped_at = 0.0;
  {
    std::lock_guard lock(session_mutex_);
    switch (request.kind) {
      case CastControl::Kind::Pause:
        session_.playing = false;
        watch_.control = PlayWatch::Control{false, std::chrono::steady_clock::now()};
        break;
      // Renderers bound a negative seek themselves; the session must not keep (and
      // later write as resume point) a position before the start.
      case CastControl::Kind::Seek:
        session_.position_secs = std::max(0.0, request.value);
        // The target is the resume point at once; polls until the renderer shows it
        // still carry the old place.
        if (session_.movie_id) stopped_title.emplace(*session_.movie_id, session_.episode);
        stopped_at = session_.position_secs;
        watch_.seek = PlayWatch::Seek{session_.position_secs, std::chrono::steady_clock::now()};
        watch_.kept_resume.reset();
        break;
      case CastControl::Kind::Volume: session_.volume = std::clamp(request.value, 0.0, 1.0); break;
      case CastControl::Kind::Stop: {
        if (session_.movie_id) stopped_title.emplace(*session_.movie_id, session_.episode);
        // Short of a start point the renderer never reached, the resume point stays there.
        stopped_at = watch_.resume_for(session_.position_secs);
        CastState fresh;
        fresh.volume = session_.volume;
        session_ = std::move(fresh);
        ++play_generation_;
        play_device_.clear();
        watch_ = {};
        foreign_device_.clear();
        break;
      }
    }
    ++session_generation_;
    copy = session_;
  }
  if (stopped_title) {
    auto save = [db, title = *stopped_title, stopped_at]() {
      save_cast_progress(db, title.first, title.second, stopped_at);
    };
    // The stop itself went through: a failed write is only logged.
    auto save_op = run_blocking_or(blocking_pool(), std::move(save), task_failed("progress task"));
    co_await std::move(save_op);
  }
  publish_cast_state(bus, copy);
  // The session's position is the last poll's, seconds old: after a control the poller
  // reads the renderer at once (after a heal too, with its failures counted afresh), so
  // that clients and a following stop get where it stands.
  if (!unanswered) wake_.notify();
  if (unanswered) co_return fail(std::move(*unanswered));
  co_return copy;
}

asio::awaitable<std::optional<CastResult>> CastHub::seek_by_restream(DbHandle db, SseBus bus, CastDevice device,
                                                                      double target) {
  std::optional<CastStream> stream;
  std::string mode;
  int64_t episode = 0;
  {
    std::lock_guard lock(session_mutex_);
    if (stream_ && session_.device_id == device.id && session_.movie_id == stream_->movie_id && session_.mode &&
        watch_.url == cast_stream_url(stream_->served, stream_->capability, stream_->hls_session)) {
      stream = stream_;
      mode = *session_.mode;
      episode = session_.episode;
    }
  }
  if (!stream) co_return std::nullopt;
  target = std::max(0.0, target);
  // A stream that is gone (its session expired while paused) is made anew too.
  const std::optional<HlsSpan> span = hls_session_span(stream->hls_session);
  if (span && span_reaches(*span, target)) co_return std::nullopt;

  uint64_t mine = 0;
  {
    std::lock_guard lock(session_mutex_);
    mine = ++play_generation_;
    play_device_ = device.id;
  }
  auto start = [from = *stream, target, mode]() { return start_stream(from, target, mode); };
  auto start_op = run_blocking_or(blocking_pool(), std::move(start), task_failed("hls start task"));
  auto started = co_await std::move(start_op);
  if (!started) co_return CastResult(fail(std::move(started).error()));
  auto still_current = [this, mine] {
    std::lock_guard lock(session_mutex_);
    return play_generation_ == mine;
  };
  DeviceCommand load{LoadCommand{started->url, stream->title, still_current, target, stream->duration_secs,
                                 started->stream->start_secs}};
  std::shared_ptr<DeviceCommander> commander = active_commander();
  auto load_op = commander->send(device, std::move(load));
  auto loaded = co_await std::move(load_op);
  if (!loaded) co_return CastResult(fail(std::move(loaded).error()));

  CastState copy;
  bool current = false;
  {
    std::lock_guard lock(session_mutex_);
    current = play_generation_ == mine && session_.device_id == device.id && session_.movie_id == stream->movie_id;
    if (current) {
      session_.position_secs = target;
      session_.playing = true;
      ++session_generation_;
      watch_ = PlayWatch::for_play(started->url, stream->duration_secs, target, std::chrono::steady_clock::now());
      watch_.offset_secs = started->stream->start_secs;
      stream_ = started->stream;
      copy = session_;
    }
  }
  if (!current) co_return CastResult(fail(CastError::protocol(kSupersededPlay)));
  answered_controls_.fetch_add(1);
  // As with any seek, the target is the resume point at once.
  auto save = [db, movie = stream->movie_id, episode, target]() { save_cast_progress(db, movie, episode, target); };
  auto save_op = run_blocking_or(blocking_pool(), std::move(save), task_failed("progress task"));
  co_await std::move(save_op);
  publish_cast_state(bus, copy);
  wake_.notify();
  co_return CastResult(copy);
}

}  // namespace vm
