// The poller's one poll per protocol: it only reads from the renderer.
#include <exception>

#include "cast/address.h"
#include "cast/airplay.h"
#include "cast/chromecast.h"
#include "cast/chromecast_session.h"
#include "cast/device_gate.h"
#include "cast/dlna/control.h"
#include "cast/poller.h"
#include "castv2/media.h"
#include "castv2/receiver.h"
#include "castv2/virtual_connection.h"
#include "global_state/blocking_pool.h"

namespace vm {

namespace asio = boost::asio;
using PollResult = Result<PlaybackStatus, CastError>;

namespace {

constexpr std::string_view kInstanceZero = "<InstanceID>0</InstanceID>";
// A Chromecast status session never outlives the poll's own deadline by much: the
// poller has given up on it by then, and it holds a thread of the device pool.
constexpr std::chrono::milliseconds kChromecastPollBudget{3000};

asio::awaitable<PollResult> poll_dlna(CastDevice device) {
  auto described_op = fetch_device_description(device.address);
  auto described = co_await std::move(described_op);
  if (!described) co_return fail(std::move(described).error());
  auto position_op = soap_call_cached(*described, "AVTransport", "GetPositionInfo", std::string(kInstanceZero));
  auto position = co_await std::move(position_op);
  if (!position) co_return fail(std::move(position).error());
  auto transport_op = soap_call(*described, "AVTransport", "GetTransportInfo", std::string(kInstanceZero));
  auto transport = co_await std::move(transport_op);
  std::optional<std::string_view> transport_reply;
  if (transport) transport_reply = *transport;
  co_return dlna_playback_status(*position, transport_reply);
}

asio::awaitable<PollResult> poll_airplay(CastDevice device) {
  auto addr = parse_device_addr(device);
  if (!addr) co_return fail(std::move(addr).error());
  auto client = device_http_client();
  if (!client) co_return fail(std::move(client).error());
  HttpRequest request;
  request.method = HttpRequest::Method::Get;
  request.url = device_base_url(addr->host, addr->port) + "/playback-info";
  auto sent_op = airplay_send(*client, std::move(request), addr->host);
  auto sent = co_await std::move(sent_op);
  if (!sent) co_return fail(std::move(sent).error());
  auto body = sent->text();
  if (!body) co_return fail(CastError::protocol(body.error()));
  co_return airplay_playback_status(*body);
}

// One status session: connect, receiver channel, PING, the media target, its status,
// CLOSE. Unlike the plain status read it keeps the idle reason, so that a finished
// playback ends the session, and a receiver with nothing playing ends it too.
PollResult chromecast_poll_session(const std::string& host, uint16_t port) {
  ChromecastTimings timings;
  timings.connect = timings.handshake = timings.reply = kChromecastPollBudget;
  return chromecast_session<PlaybackStatus>(host, port, timings, kChromecastPollBudget, [](castv2::CastConnection& c) -> PollResult {
    auto target = chromecast_query_status(c);
    if (!target) {
      if (auto idle = chromecast_idle_status(target.error())) return *idle;
      return fail(std::move(target).error());
    }
    auto entries = castv2::media_get_status(c, target->transport_id, target->media_session_id);
    if (!entries) return fail(chromecast_error("status", entries.error()));
    if (entries->empty()) return *chromecast_idle_status(CastError::protocol(std::string(kChromecastNothingLoaded)));
    const castv2::MediaStatusEntry& e = entries->front();
    const bool playing =
        e.player_state == castv2::PlayerState::Playing || e.player_state == castv2::PlayerState::Buffering;
    const bool finished =
        e.player_state == castv2::PlayerState::Idle && e.idle_reason == castv2::IdleReason::Finished;
    std::optional<double> position;
    if (e.current_time) position = static_cast<double>(*e.current_time);
    return chromecast_playback_status(position, playing, finished);
  });
}

asio::awaitable<PollResult> poll_chromecast(CastDevice device) {
  auto addr = parse_device_addr(device);
  if (!addr) co_return fail(std::move(addr).error());
  auto session = [host = addr->host, port = addr->port] { return chromecast_poll_session(host, port); };
  auto op = run_blocking_or(device_pool(), std::move(session), chromecast_task_failure, kChromecastTaskUnknown);
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<PollResult> poll_device(CastDevice device, PollAbandoned abandoned) {
  // Locals first: g++ 12 lets a lambda's init-capture of a coroutine's parameter read
  // the caller's argument instead of the frame's copy.
  CastDevice gate_key = device;
  PollAbandoned given_up = std::move(abandoned);
  CastDevice target = std::move(device);
  auto request = [target = std::move(target)]() mutable {
    return target.protocol == CastProtocol::Dlna      ? poll_dlna(std::move(target))
           : target.protocol == CastProtocol::Airplay ? poll_airplay(std::move(target))
                                                      : poll_chromecast(std::move(target));
  };
  // The awaitable is made before the co_await: g++ 12 destroys temporaries of a
  // co_await expression twice.
  auto op = device_gate().run<PlaybackStatus>(std::move(gate_key), "poll", std::move(request), std::move(given_up));
  co_return co_await std::move(op);
}

}  // namespace vm
