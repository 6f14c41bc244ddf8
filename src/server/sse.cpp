/*
 * Turns a bus subscription into the body of an event-stream response. The connection pulls one
 * piece at a time; each pull waits on the receiver and maps what arrives to a frame, a keep-alive,
 * a resync or the end of the body. The pull closure owns the stream object, so the subscription
 * lasts as long as the body does.
 */
#include "server/sse.h"

#include <cstdio>
#include <utility>

#include "global_state/sse_event.h"

namespace vm {

namespace asio = boost::asio;

std::string sse_event_frame(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 16);
  out += "data: ";
  // The break is copied first, then a new prefix: "a\nb" becomes "data: a\ndata: b" plus the blank
  // line, so a break inside a message cannot end the event early.
  for (char c : message) {
    out += c;
    if (c == '\n' || c == '\r') out += "data: ";
  }
  out += "\n\n";
  return out;
}

SseStream::SseStream(SseBus::Receiver receiver, std::shared_ptr<CastHub> hub,
                     std::chrono::steady_clock::duration keep_alive)
    : receiver_(std::move(receiver)), hub_(std::move(hub)), keep_alive_(keep_alive) {}

asio::awaitable<std::optional<std::string>> SseStream::poll_sse_frames() {
  // Each call waits a full interval afresh: every piece sent resets the keep-alive.
  BusMessage m = co_await receiver_.async_receive(keep_alive_);
  switch (m.kind) {
    case BusMessage::Kind::Text:
      if (m.caught_up) lagging_ = false;
      co_return sse_event_frame(*m.text);
    // A whole interval without a message means no backlog is left, so the next loss counts as a
    // new episode.
    case BusMessage::Kind::Empty: lagging_ = false; co_return std::string(kSseKeepAlive);
    case BusMessage::Kind::Closed: co_return std::nullopt;
    case BusMessage::Kind::Lagged: break;
  }
  if (!std::exchange(lagging_, true))
    std::fprintf(stderr, "sse: subscriber dropped %llu frames; resyncing\n", static_cast<unsigned long long>(m.lost));
  // The lost texts are not replayed; the current state stands in for them. Without a hub it is a
  // default CastState.
  CastState snapshot = hub_ ? hub_->snapshot() : CastState{};
  co_return sse_event_frame(serialize_sse_event(SseResync{snapshot, true, m.lost}));
}

http::Handler handle_sse(SseBus bus, std::shared_ptr<CastHub> hub, std::chrono::steady_clock::duration keep_alive) {
  return [bus = std::move(bus), hub = std::move(hub), keep_alive](http::Request& req) -> asio::awaitable<http::Response> {
    http::Response res;
    res.status = 200;
    res.add_header("content-type", "text/event-stream");
    res.add_header("cache-control", "no-cache");
    if (req.method == "HEAD") {
      res.body = http::PullStream{[]() -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; }};
      co_return res;
    }
    auto stream = std::make_shared<SseStream>(bus.subscribe(), hub, keep_alive);
    res.body = http::PullStream{[stream] { return stream->poll_sse_frames(); }};
    co_return res;
  };
}

}  // namespace vm
