/*
 * Runs commands and status reads on a Chromecast as blocking sessions on the device pool, wrapped
 * in awaitables. A load launches the media receiver, opens a virtual connection to it, loads the
 * URL and records the resulting media session under "host:port". Later pause, resume, stop, seek
 * and status calls look that record up and use chromecast_query_status to find the session again,
 * which also tells our playback from someone else's. Volume goes to the receiver itself and needs
 * no record. The record table is the state the calls share, and a mutex guards it.
 */
#include "cast/chromecast.h"
#include "cast/chromecast_session.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "cast/address.h"
#include "castv2/media.h"
#include "castv2/receiver.h"
#include "castv2/virtual_connection.h"
#include "global_state/blocking_pool.h"

namespace vm {

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
using Outcome = Result<T, CastError>;

// The value of a session that has nothing to return; to_outcome turns it into a plain CastOutcome
// once the task is back in the coroutine.
struct Unit {};

CastOutcome to_outcome(Outcome<Unit> r) {
  if (!r) return fail(std::move(r).error());
  return {};
}

}  // namespace

// `step` names the request that failed and becomes part of the text, as in "chromecast load: …".
// The kind of error decides between a receiver that does not answer and one that refused.
CastError chromecast_error(std::string_view step, const castv2::CastClientError& error) {
  std::string text = "chromecast " + std::string(step) + ": " + castv2::cast_client_error_display(error);
  // A socket that failed or timed out: the receiver is gone, not refusing.
  if (error.kind == castv2::CastErrorKind::Io) return CastError::no_answer_from(std::move(text));
  return CastError::protocol(std::move(text));
}

namespace {

constexpr std::string_view kMediaNamespace = "urn:x-cast:com.google.cast.media";

// Remembers the last successful load for each receiver. The mutex is needed because the tasks on
// the device pool and chromecast_seek, outside it, use the table at the same time. An entry is
// replaced by the next load and not removed when playback stops, so having a record does not mean
// that the media is still playing.
class LoadedRegistry {
 public:
  // Returns a copy, so the caller's record stays valid and unchanged when a later load replaces
  // the entry.
  std::optional<ChromecastLoaded> find(const std::string& receiver) {
    std::lock_guard lock(mutex_);
    auto it = loaded_.find(receiver);
    if (it == loaded_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& receiver, ChromecastLoaded loaded) {
    std::lock_guard lock(mutex_);
    loaded_[receiver] = std::move(loaded);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, ChromecastLoaded> loaded_;
};

LoadedRegistry& loaded_registry() {
  static auto* registry = new LoadedRegistry;  // device tasks may still read it at exit
  return *registry;
}

std::string receiver_key(const std::string& host, uint16_t port) { return host + ":" + std::to_string(port); }

bool has_media_channel(const castv2::Application& app) {
  if (app.namespaces.empty()) return true;  // a receiver that lists none
  return std::any_of(app.namespaces.begin(), app.namespaces.end(),
                     [](const castv2::AppNamespace& n) { return n.name == kMediaNamespace; });
}

}  // namespace

std::optional<ChromecastLoaded> chromecast_loaded(const std::string& receiver) {
  return loaded_registry().find(receiver);
}

// Finds the media session a command should address. Without `ours`, it takes the first media
// session of the running application, whoever started it. With `ours`, the application, its
// session and the media session must all match the record, or the result is the kChromecastForeign
// error. The fixed error texts matter: callers compare them to tell an idle or foreign receiver
// from a real failure.
Result<ChromecastTarget, CastError> chromecast_query_status(castv2::CastConnection& c, const ChromecastLoaded* ours) {
  auto receiver = castv2::get_receiver_status(c);
  if (!receiver) return fail(chromecast_error("status", receiver.error()));
  // Also guards the front() call below. Only the first application is looked at.
  if (receiver->applications.empty()) return fail(CastError::protocol(std::string(kChromecastNoApp)));
  const castv2::Application& app = receiver->applications.front();
  // Compared before the media channel check, so once a record exists, another application on the
  // receiver is reported as foreign even if it plays no media.
  if (ours && (app.app_id != ours->app_id || app.session_id != ours->session_id))
    return fail(CastError::protocol(std::string(kChromecastForeign)));
  // The idle screen, or an application that plays no media: it has no media status to ask.
  if (!has_media_channel(app)) return fail(CastError::protocol(std::string(kChromecastNoApp)));
  const std::string transport = app.transport_id;
  // The media status request goes to the application's own transport id, which needs its own
  // CONNECT on this connection first.
  if (auto s = castv2::open_virtual_connection(c, transport); !s) return fail(chromecast_error("app channel", s.error()));
  auto entries = castv2::media_get_status(c, transport, std::nullopt);
  if (!entries) return fail(chromecast_error("media status", entries.error()));
  if (entries->empty()) return fail(CastError::protocol(std::string(kChromecastNothingLoaded)));
  // The list is known to be non-empty here, which makes front() valid.
  if (!ours) return ChromecastTarget{transport, entries->front().media_session_id};
  // Our media session may stand anywhere in the list. If it is gone while others are there,
  // something else was loaded into the same application, which counts as foreign.
  for (const castv2::MediaStatusEntry& e : *entries)
    if (e.media_session_id == ours->media_session_id) return ChromecastTarget{transport, e.media_session_id};
  return fail(CastError::protocol(std::string(kChromecastForeign)));
}

boost::asio::awaitable<CastOutcome> chromecast_load(std::string host, uint16_t port, std::string url,
                                                    double start_secs, ChromecastTimings timings, double offset_secs) {
  // A stream that grows from its offset is a live one to the receiver: it clamps a start
  // beyond what is listed so far to the listed end.
  const double from = std::max(0.0, start_secs - offset_secs);
  // The task runs on a pool thread, so it owns its host and URL. The inner lambda can capture by
  // reference because the session runs to its end inside this body. A start of 620 s with an
  // offset of 600 s makes `from` 20; a start of 590 s makes it 0.
  auto body = [host = std::move(host), port, url = std::move(url), from, offset_secs, timings]() {
    return chromecast_session<Unit>(host, port, timings, timings.load_budget, [&](castv2::CastConnection& c) -> Outcome<Unit> {
      // The order is fixed: the launch supplies the transport and session ids that the CONNECT and
      // the load need.
      auto app = castv2::launch_app(c, castv2::kDefaultMediaReceiverAppId);
      if (!app) return fail(chromecast_error("launch", app.error()));
      if (auto s = castv2::open_virtual_connection(c, app->transport_id); !s)
        return fail(chromecast_error("app channel", s.error()));
      auto loaded = castv2::load_media(c, app->transport_id, app->session_id, url, from);
      if (!loaded) return fail(chromecast_error("load", loaded.error()));
      // The media session of our URL (a status may list others before it).
      ChromecastLoaded ours{app->app_id, app->session_id, app->transport_id, 0, offset_secs};
      bool found = false;
      for (const castv2::MediaStatusEntry& e : loaded->entries) {
        // The content id is compared with the exact URL that was sent, so an entry left from an
        // earlier media does not become ours.
        if (e.media && e.media->content_id == url) {
          ours.media_session_id = e.media_session_id;
          found = true;
          break;
        }
      }
      // If no entry carries our URL, the last one listed is taken. With an empty list the id stays
      // 0.
      if (!found && !loaded->entries.empty()) ours.media_session_id = loaded->entries.back().media_session_id;
      // Stored only after the load succeeded, so a failed launch or load leaves the previous
      // record in place. The offset is kept with it because chromecast_seek needs it to convert
      // positions.
      loaded_registry().put(receiver_key(host, port), std::move(ours));
      return Unit{};
    });
  };
  // The blocking work leaves the coroutine's thread free. chromecast_task_failure and
  // kChromecastTaskUnknown supply the error when the task itself fails instead of returning a
  // result.
  auto op = run_blocking_or(device_pool(), std::move(body), chromecast_task_failure, kChromecastTaskUnknown);
  co_return to_outcome(co_await std::move(op));
}

namespace {

// True for the errors that say our media is not playing: those chromecast_idle_status recognises,
// and a receiver taken over by something else.
bool nothing_playing(const CastError& e) {
  return chromecast_idle_status(e).has_value() || e.text() == kChromecastForeign;
}

// What a command does on a receiver with nothing playing: a stop has nothing to do.
enum class WhenIdle { Fail, Done };

// Pause, stop and seek: find the media session, then send the one request.
template <class Request>
boost::asio::awaitable<CastOutcome> media_command(std::string host, uint16_t port, ChromecastTimings timings,
                                                  const char* step, Request request, WhenIdle idle = WhenIdle::Fail) {
  auto body = [host = std::move(host), port, timings, step, request, idle]() {
    // Read when the task runs, not when the command is created, so a load that finished in the
    // meantime is taken into account.
    const std::optional<ChromecastLoaded> ours = chromecast_loaded(receiver_key(host, port));
    return chromecast_session<Unit>(host, port, timings, timings.budget, [&](castv2::CastConnection& c) -> Outcome<Unit> {
      auto target = chromecast_query_status(c, ours ? &*ours : nullptr);
      // For a stop, a foreign playback also counts as done: our media is no longer there, and no
      // stop is sent to the other one. Other errors, such as a receiver that does not answer,
      // still fail.
      if (!target && idle == WhenIdle::Done && nothing_playing(target.error())) return Unit{};
      if (!target) return fail(std::move(target).error());
      // Uses the ids just read on this same connection, where the channel to the application is
      // already open.
      auto sent = request(c, *target);
      if (!sent) return fail(chromecast_error(step, sent.error()));
      return Unit{};
    });
  };
  auto op = run_blocking_or(device_pool(), std::move(body), chromecast_task_failure, kChromecastTaskUnknown);
  co_return to_outcome(co_await std::move(op));
}

}  // namespace

boost::asio::awaitable<CastOutcome> chromecast_pause(std::string host, uint16_t port, ChromecastTimings timings) {
  auto request = [](castv2::CastConnection& c, const ChromecastTarget& t) {
    return castv2::pause_media(c, t.transport_id, t.media_session_id);
  };
  co_return co_await media_command(std::move(host), port, timings, "pause", request);
}

boost::asio::awaitable<CastOutcome> chromecast_resume(std::string host, uint16_t port, ChromecastTimings timings) {
  auto request = [](castv2::CastConnection& c, const ChromecastTarget& t) {
    return castv2::play_media(c, t.transport_id, t.media_session_id);
  };
  co_return co_await media_command(std::move(host), port, timings, "play", request);
}

// The only command that passes WhenIdle::Done, so stopping twice succeeds, while a pause or seek
// with nothing playing is an error.
boost::asio::awaitable<CastOutcome> chromecast_stop(std::string host, uint16_t port, ChromecastTimings timings) {
  auto request = [](castv2::CastConnection& c, const ChromecastTarget& t) {
    return castv2::stop_media(c, t.transport_id, t.media_session_id);
  };
  co_return co_await media_command(std::move(host), port, timings, "stop", request, WhenIdle::Done);
}

boost::asio::awaitable<CastOutcome> chromecast_seek(std::string host, uint16_t port, double position_secs,
                                                    ChromecastTimings timings) {
  const std::optional<ChromecastLoaded> ours = chromecast_loaded(receiver_key(host, port));
  const double offset = ours ? ours->offset_secs : 0.0;
  // Callers give positions in the file, but the receiver counts from the start of the stream. With
  // an offset of 600 s, a seek to 650 s is sent as 50, and one to 590 s, before the stream begins,
  // as 0. Without an offset the position goes out unchanged.
  const double stream_time = offset > 0 ? std::max(0.0, position_secs - offset) : position_secs;
  auto request = [stream_time](castv2::CastConnection& c, const ChromecastTarget& t) {
    return castv2::seek_media(c, t.transport_id, t.media_session_id, stream_time);
  };
  co_return co_await media_command(std::move(host), port, timings, "seek", request);
}

// Sets the volume of the receiver, not of a media session, so it skips chromecast_query_status and
// works with nothing playing or with another sender's media. `level` is passed on as given.
boost::asio::awaitable<CastOutcome> chromecast_set_volume(std::string host, uint16_t port, double level,
                                                          ChromecastTimings timings) {
  auto body = [host = std::move(host), port, level, timings]() {
    return chromecast_session<Unit>(host, port, timings, timings.budget, [&](castv2::CastConnection& c) -> Outcome<Unit> {
      auto volume = castv2::set_receiver_volume(c, level);
      if (!volume) return fail(chromecast_error("volume", volume.error()));
      return Unit{};
    });
  };
  auto op = run_blocking_or(device_pool(), std::move(body), chromecast_task_failure, kChromecastTaskUnknown);
  co_return to_outcome(co_await std::move(op));
}

// Reads the state in two steps: find our session, then ask for that session's status. A receiver
// that is idle or playing something else is a successful answer here, not an error, so a caller
// sees a failure only when the status could not be read.
boost::asio::awaitable<Result<PlaybackStatus, CastError>> chromecast_status(std::string host, uint16_t port,
                                                                            ChromecastTimings timings) {
  auto body = [host = std::move(host), port, timings]() {
    const std::optional<ChromecastLoaded> ours = chromecast_loaded(receiver_key(host, port));
    return chromecast_session<PlaybackStatus>(
        host, port, timings, timings.budget, [&](castv2::CastConnection& c) -> Outcome<PlaybackStatus> {
          auto target = chromecast_query_status(c, ours ? &*ours : nullptr);
          if (!target) {
            if (auto idle = chromecast_idle_status(target.error())) return *idle;
            // Something else is playing: ours is reported as stopped, marked foreign and without a
            // position, so the other media's position is not mistaken for ours.
            if (target.error().text() == kChromecastForeign)
              return PlaybackStatus{.position_secs = std::nullopt, .state = PlaybackState::Stopped, .foreign = true};
            return fail(std::move(target).error());
          }
          // This second request names the media session, so the first entry of the answer is the
          // one wanted. An empty answer means that the session ended between the two requests, and
          // it is reported like a receiver with nothing loaded.
          auto entries = castv2::media_get_status(c, target->transport_id, target->media_session_id);
          if (!entries) return fail(chromecast_error("status", entries.error()));
          if (entries->empty())
            return *chromecast_idle_status(CastError::protocol(std::string(kChromecastNothingLoaded)));
          const castv2::MediaStatusEntry& e = entries->front();
          // The idle reason is kept: a finished playback ends the cast session.
          const bool playing =
              e.player_state == castv2::PlayerState::Playing || e.player_state == castv2::PlayerState::Buffering;
          // Idle for any other reason leaves both `playing` and `finished` false. Buffering counts
          // as playing above, so a stall is not reported as a pause.
          const bool finished =
              e.player_state == castv2::PlayerState::Idle && e.idle_reason == castv2::IdleReason::Finished;
          // Stays empty when the receiver gives no time, instead of reading as 0. The value is the
          // receiver's stream time; the offset kept in the record is not added here.
          std::optional<double> position;
          if (e.current_time) position = static_cast<double>(*e.current_time);
          return chromecast_playback_status(position, playing, finished);
        });
  };
  auto op = run_blocking_or(device_pool(), std::move(body), chromecast_task_failure, kChromecastTaskUnknown);
  co_return co_await std::move(op);
}

// Parses the address once and hands the command to its function with the default timings. A bad
// address fails before any connection is made.
boost::asio::awaitable<CastOutcome> chromecast_command(CastDevice device, DeviceCommand command) {
  auto addr = parse_device_addr(device);
  if (!addr) co_return fail(std::move(addr).error());
  std::string host = addr->host;
  const uint16_t port = addr->port;
  if (auto* load = std::get_if<LoadCommand>(&command))
    co_return co_await chromecast_load(std::move(host), port, std::move(load->url), load->start_secs, {},
                                       load->stream_start_secs);
  if (std::holds_alternative<PauseCommand>(command)) co_return co_await chromecast_pause(std::move(host), port);
  if (std::holds_alternative<ResumeCommand>(command)) co_return co_await chromecast_resume(std::move(host), port);
  if (std::holds_alternative<StopCommand>(command)) co_return co_await chromecast_stop(std::move(host), port);
  if (auto* seek = std::get_if<SeekCommand>(&command))
    co_return co_await chromecast_seek(std::move(host), port, seek->seconds);
  // Every other command has returned by now, so std::get relies on VolumeCommand being what
  // remains. A new kind of command needs its own branch above, or std::get throws
  // std::bad_variant_access.
  co_return co_await chromecast_set_volume(std::move(host), port, std::get<VolumeCommand>(command).level);
}

}  // namespace vm
