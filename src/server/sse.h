// GET /api/sse: one bus subscription per open stream, written as server-sent events,
// with a keep-alive comment after every quiet interval and a resync event (the current
// cast session, `resync`, `dropped`) when the stream fell behind the bus.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cast/hub.h"
#include "global_state/sse_bus.h"
#include "server/http/router.h"

namespace vm {

inline constexpr std::chrono::steady_clock::duration kSseKeepAliveInterval = std::chrono::seconds(15);
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

// "data: " before the message and after each "\n" or "\r" in it, then "\n\n".
std::string sse_event_frame(std::string_view message);

// The body of one stream: the next piece to send, none when the bus closed.
class SseStream {
 public:
  SseStream(SseBus::Receiver receiver, std::shared_ptr<CastHub> hub, std::chrono::steady_clock::duration keep_alive);
  boost::asio::awaitable<std::optional<std::string>> poll_sse_frames();

 private:
  SseBus::Receiver receiver_;
  std::shared_ptr<CastHub> hub_;
  std::chrono::steady_clock::duration keep_alive_;
  // Behind the bus since the last resync and not caught up yet: one line on standard
  // error per such episode, however often it loses texts meanwhile.
  bool lagging_ = false;
};

// 200 "text/event-stream", "no-cache". A HEAD request gets the headers without a
// subscription.
http::Handler handle_sse(SseBus bus, std::shared_ptr<CastHub> hub,
                         std::chrono::steady_clock::duration keep_alive = kSseKeepAliveInterval);

}  // namespace vm
