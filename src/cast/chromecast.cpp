#include "cast/chromecast.h"
#include "cast/chromecast_session.h"

#include <exception>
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

struct Unit {};

CastOutcome to_outcome(Outcome<Unit> r) {
  if (!r) return fail(std::move(r).error());
  return {};
}

}  // namespace

CastError chromecast_error(std::string_view step, const castv2::CastClientError& error) {
  std::string text = "chromecast " + std::string(step) + ": " + castv2::cast_client_error_display(error);
  // A socket that failed or timed out: the receiver is gone, not refusing.
  if (error.kind == castv2::CastErrorKind::Io) return CastError::no_answer_from(std::move(text));
  return CastError::protocol(std::move(text));
}

Result<ChromecastTarget, CastError> chromecast_query_status(castv2::CastConnection& c) {
  auto receiver = castv2::get_receiver_status(c);
  if (!receiver) return fail(chromecast_error("status", receiver.error()));
  if (receiver->applications.empty()) return fail(CastError::protocol(std::string(kChromecastNoApp)));
  const std::string transport = receiver->applications.front().transport_id;
  if (auto s = castv2::open_virtual_connection(c, transport); !s) return fail(chromecast_error("app channel", s.error()));
  auto entries = castv2::media_get_status(c, transport, std::nullopt);
  if (!entries) return fail(chromecast_error("media status", entries.error()));
  if (entries->empty()) return fail(CastError::protocol(std::string(kChromecastNothingLoaded)));
  return ChromecastTarget{transport, entries->front().media_session_id};
}

boost::asio::awaitable<CastOutcome> chromecast_load(std::string host, uint16_t port, std::string url,
                                                    ChromecastTimings timings) {
  auto body = [host = std::move(host), port, url = std::move(url), timings]() {
    return chromecast_session<Unit>(host, port, timings, timings.load_budget, [&](castv2::CastConnection& c) -> Outcome<Unit> {
      auto app = castv2::launch_app(c, castv2::kDefaultMediaReceiverAppId);
      if (!app) return fail(chromecast_error("launch", app.error()));
      if (auto s = castv2::open_virtual_connection(c, app->transport_id); !s)
        return fail(chromecast_error("app channel", s.error()));
      auto loaded = castv2::load_media(c, app->transport_id, app->session_id, url);
      if (!loaded) return fail(chromecast_error("load", loaded.error()));
      return Unit{};
    });
  };
  auto op = run_blocking_or(device_pool(), std::move(body), chromecast_task_failure, kChromecastTaskUnknown);
  co_return to_outcome(co_await std::move(op));
}

namespace {

bool nothing_playing(const CastError& e) { return chromecast_idle_status(e).has_value(); }

// What a command does on a receiver with nothing playing: a stop has nothing to do.
enum class WhenIdle { Fail, Done };

// Pause, stop and seek: find the media session, then send the one request.
template <class Request>
boost::asio::awaitable<CastOutcome> media_command(std::string host, uint16_t port, ChromecastTimings timings,
                                                  const char* step, Request request, WhenIdle idle = WhenIdle::Fail) {
  auto body = [host = std::move(host), port, timings, step, request, idle]() {
    return chromecast_session<Unit>(host, port, timings, timings.budget, [&](castv2::CastConnection& c) -> Outcome<Unit> {
      auto target = chromecast_query_status(c);
      if (!target && idle == WhenIdle::Done && nothing_playing(target.error())) return Unit{};
      if (!target) return fail(std::move(target).error());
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

boost::asio::awaitable<CastOutcome> chromecast_stop(std::string host, uint16_t port, ChromecastTimings timings) {
  auto request = [](castv2::CastConnection& c, const ChromecastTarget& t) {
    return castv2::stop_media(c, t.transport_id, t.media_session_id);
  };
  co_return co_await media_command(std::move(host), port, timings, "stop", request, WhenIdle::Done);
}

boost::asio::awaitable<CastOutcome> chromecast_seek(std::string host, uint16_t port, double position_secs,
                                                    ChromecastTimings timings) {
  auto request = [position_secs](castv2::CastConnection& c, const ChromecastTarget& t) {
    return castv2::seek_media(c, t.transport_id, t.media_session_id, position_secs);
  };
  co_return co_await media_command(std::move(host), port, timings, "seek", request);
}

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

boost::asio::awaitable<Result<PlaybackStatus, CastError>> chromecast_status(std::string host, uint16_t port,
                                                                            ChromecastTimings timings) {
  auto body = [host = std::move(host), port, timings]() {
    return chromecast_session<PlaybackStatus>(
        host, port, timings, timings.budget, [](castv2::CastConnection& c) -> Outcome<PlaybackStatus> {
          auto target = chromecast_query_status(c);
          if (!target) {
            if (auto idle = chromecast_idle_status(target.error())) return *idle;
            return fail(std::move(target).error());
          }
          auto entries = castv2::media_get_status(c, target->transport_id, target->media_session_id);
          if (!entries) return fail(chromecast_error("status", entries.error()));
          if (entries->empty())
            return *chromecast_idle_status(CastError::protocol(std::string(kChromecastNothingLoaded)));
          const castv2::MediaStatusEntry& e = entries->front();
          // The idle reason is kept: a finished playback ends the cast session.
          const bool playing =
              e.player_state == castv2::PlayerState::Playing || e.player_state == castv2::PlayerState::Buffering;
          const bool finished =
              e.player_state == castv2::PlayerState::Idle && e.idle_reason == castv2::IdleReason::Finished;
          std::optional<double> position;
          if (e.current_time) position = static_cast<double>(*e.current_time);
          return chromecast_playback_status(position, playing, finished);
        });
  };
  auto op = run_blocking_or(device_pool(), std::move(body), chromecast_task_failure, kChromecastTaskUnknown);
  co_return co_await std::move(op);
}

boost::asio::awaitable<CastOutcome> chromecast_command(CastDevice device, DeviceCommand command) {
  auto addr = parse_device_addr(device);
  if (!addr) co_return fail(std::move(addr).error());
  std::string host = addr->host;
  const uint16_t port = addr->port;
  if (auto* load = std::get_if<LoadCommand>(&command))
    co_return co_await chromecast_load(std::move(host), port, std::move(load->url));
  if (std::holds_alternative<PauseCommand>(command)) co_return co_await chromecast_pause(std::move(host), port);
  if (std::holds_alternative<StopCommand>(command)) co_return co_await chromecast_stop(std::move(host), port);
  if (auto* seek = std::get_if<SeekCommand>(&command))
    co_return co_await chromecast_seek(std::move(host), port, seek->seconds);
  co_return co_await chromecast_set_volume(std::move(host), port, std::get<VolumeCommand>(command).level);
}

}  // namespace vm
