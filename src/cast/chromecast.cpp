#include "cast/chromecast.h"

#include <exception>

#include "castv2/media.h"
#include "castv2/receiver.h"
#include "castv2/virtual_connection.h"
#include "global_state/blocking_pool.h"

namespace vm {

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
using Outcome = Result<T, CastError>;

// Opening, the operation's own steps, then CLOSE whether they succeeded or not. A
// failure while opening drops the connection without CLOSE.
template <class T, class Steps>
Outcome<T> run_session(const std::string& host, uint16_t port, const ChromecastTimings& timings,
                       std::chrono::milliseconds budget, Steps steps) {
  castv2::ConnectOptions options;
  options.connect_timeout = timings.connect;
  options.handshake_timeout = timings.handshake;
  options.reply_timeout = timings.reply;
  options.deadline = Clock::now() + budget;
  auto connected = castv2::cast_connect(host, port, options);
  if (!connected) return fail(chromecast_error("connect", connected.error()));
  castv2::CastConnection c = std::move(connected).value();
  if (auto s = castv2::open_virtual_connection(c, std::string(castv2::kReceiverId)); !s)
    return fail(chromecast_error("connect channel", s.error()));
  if (auto s = castv2::send_ping(c); !s) return fail(chromecast_error("ping", s.error()));
  Outcome<T> result = steps(c);
  // The CLOSE gets a grace of its own: a step that used up the budget still sends it.
  const auto grace = Clock::now() + timings.close_grace;
  if (!options.deadline || *options.deadline < grace) c.manager->set_overall_deadline(grace);
  (void)castv2::close_virtual_connection(c);
  return result;
}

template <class T, class Body>
boost::asio::awaitable<Outcome<T>> on_pool(Body body) {
  // The pool's completion needs a default-constructible value.
  auto task = [body = std::move(body)]() mutable { return std::optional<Outcome<T>>(body()); };
  try {
    co_return std::move(*co_await run_blocking(std::move(task)));
  } catch (const std::exception& e) {
    co_return fail(CastError::protocol(std::string("chromecast task: ") + e.what()));
  } catch (...) {
    co_return fail(CastError::protocol("chromecast task: unknown failure"));
  }
}

struct Unit {};

CastOutcome to_outcome(Outcome<Unit> r) {
  if (!r) return fail(std::move(r).error());
  return {};
}

}  // namespace

CastError chromecast_error(std::string_view step, const castv2::CastClientError& error) {
  return CastError::protocol("chromecast " + std::string(step) + ": " + castv2::cast_client_error_display(error));
}

Result<ChromecastTarget, CastError> chromecast_query_status(castv2::CastConnection& c) {
  auto receiver = castv2::get_receiver_status(c);
  if (!receiver) return fail(chromecast_error("status", receiver.error()));
  if (receiver->applications.empty()) return fail(CastError::protocol("chromecast: no app running"));
  const std::string transport = receiver->applications.front().transport_id;
  if (auto s = castv2::open_virtual_connection(c, transport); !s) return fail(chromecast_error("app channel", s.error()));
  auto entries = castv2::media_get_status(c, transport, std::nullopt);
  if (!entries) return fail(chromecast_error("media status", entries.error()));
  if (entries->empty()) return fail(CastError::protocol("chromecast: nothing loaded"));
  return ChromecastTarget{transport, entries->front().media_session_id};
}

boost::asio::awaitable<CastOutcome> chromecast_load(std::string host, uint16_t port, std::string url,
                                                    ChromecastTimings timings) {
  auto body = [host = std::move(host), port, url = std::move(url), timings]() {
    return run_session<Unit>(host, port, timings, timings.load_budget, [&](castv2::CastConnection& c) -> Outcome<Unit> {
      auto app = castv2::launch_app(c, castv2::kDefaultMediaReceiverAppId);
      if (!app) return fail(chromecast_error("launch", app.error()));
      if (auto s = castv2::open_virtual_connection(c, app->transport_id); !s)
        return fail(chromecast_error("app channel", s.error()));
      auto loaded = castv2::load_media(c, app->transport_id, app->session_id, url);
      if (!loaded) return fail(chromecast_error("load", loaded.error()));
      return Unit{};
    });
  };
  co_return to_outcome(co_await on_pool<Unit>(std::move(body)));
}

namespace {

// Pause, stop and seek: find the media session, then send the one request.
template <class Request>
boost::asio::awaitable<CastOutcome> media_command(std::string host, uint16_t port, ChromecastTimings timings,
                                                  const char* step, Request request) {
  auto body = [host = std::move(host), port, timings, step, request]() {
    return run_session<Unit>(host, port, timings, timings.budget, [&](castv2::CastConnection& c) -> Outcome<Unit> {
      auto target = chromecast_query_status(c);
      if (!target) return fail(std::move(target).error());
      auto sent = request(c, *target);
      if (!sent) return fail(chromecast_error(step, sent.error()));
      return Unit{};
    });
  };
  co_return to_outcome(co_await on_pool<Unit>(std::move(body)));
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
  co_return co_await media_command(std::move(host), port, timings, "stop", request);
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
    return run_session<Unit>(host, port, timings, timings.budget, [&](castv2::CastConnection& c) -> Outcome<Unit> {
      auto volume = castv2::set_receiver_volume(c, level);
      if (!volume) return fail(chromecast_error("volume", volume.error()));
      return Unit{};
    });
  };
  co_return to_outcome(co_await on_pool<Unit>(std::move(body)));
}

boost::asio::awaitable<Result<ChromecastStatus, CastError>> chromecast_status(std::string host, uint16_t port,
                                                                              ChromecastTimings timings) {
  auto body = [host = std::move(host), port, timings]() {
    return run_session<ChromecastStatus>(
        host, port, timings, timings.budget, [&](castv2::CastConnection& c) -> Outcome<ChromecastStatus> {
          auto target = chromecast_query_status(c);
          if (!target) return fail(std::move(target).error());
          auto entries = castv2::media_get_status(c, target->transport_id, target->media_session_id);
          if (!entries) return fail(chromecast_error("status", entries.error()));
          if (entries->empty()) return fail(CastError::protocol("chromecast: nothing loaded"));
          const castv2::MediaStatusEntry& e = entries->front();
          ChromecastStatus status;
          status.position_secs = e.current_time ? static_cast<double>(*e.current_time) : 0.0;
          status.playing = e.player_state == castv2::PlayerState::Playing ||
                           e.player_state == castv2::PlayerState::Buffering;
          return status;
        });
  };
  co_return co_await on_pool<ChromecastStatus>(std::move(body));
}

}  // namespace vm
