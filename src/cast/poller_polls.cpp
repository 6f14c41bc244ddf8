// The poller's one poll per renderer kind: it only reads from the renderer.
#include "cast/address.h"
#include "cast/airplay.h"
#include "cast/chromecast.h"
#include "cast/device_gate.h"
#include "cast/dlna/control.h"
#include "cast/poller.h"
#include "cast/renderer_driver.h"

namespace vm {

namespace asio = boost::asio;
using PollResult = Result<PlaybackStatus, CastError>;

namespace {

constexpr std::string_view kInstanceZero = "<InstanceID>0</InstanceID>";
// A Chromecast status session never outlives the poll's own deadline by much: the
// poller has given up on it by then, and it holds a thread of the device pool.
constexpr std::chrono::milliseconds kChromecastPollBudget{3000};

}  // namespace

asio::awaitable<PollResult> dlna_poll(CastDevice device) {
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

asio::awaitable<PollResult> airplay_poll(CastDevice device) {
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

asio::awaitable<PollResult> chromecast_poll(CastDevice device) {
  auto addr = parse_device_addr(device);
  if (!addr) co_return fail(std::move(addr).error());
  ChromecastTimings timings;
  timings.connect = timings.handshake = timings.reply = timings.budget = kChromecastPollBudget;
  auto op = chromecast_status(std::move(addr->host), addr->port, timings);
  co_return co_await std::move(op);
}

asio::awaitable<PollResult> poll_device(CastDevice device, PollAbandoned abandoned) {
  // Locals first: g++ 12 lets a lambda's init-capture of a coroutine's parameter read
  // the caller's argument instead of the frame's copy.
  CastDevice gate_key = device;
  PollAbandoned given_up = std::move(abandoned);
  CastDevice target = std::move(device);
  auto request = [target = std::move(target)]() mutable {
    const auto poll = renderer_driver(target.protocol).poll;
    return poll(std::move(target));
  };
  // The awaitable is made before the co_await: g++ 12 destroys temporaries of a
  // co_await expression twice.
  auto op = device_gate().run<PlaybackStatus>(std::move(gate_key), "poll", std::move(request), std::move(given_up));
  co_return co_await std::move(op);
}

}  // namespace vm
