// The one Chromecast session runner: the renderer commands and the position poller
// open, run their steps and close the same way.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cast/chromecast.h"
#include "castv2/receiver.h"
#include "castv2/virtual_connection.h"
#include "global_state/blocking_pool.h"

namespace vm {

// Opening, the operation's own steps, then CLOSE whether they succeeded or not. A
// failure while opening drops the connection without CLOSE.
template <class T, class Steps>
Result<T, CastError> chromecast_session(const std::string& host, uint16_t port, const ChromecastTimings& timings,
                       std::chrono::milliseconds budget, Steps steps) {
  castv2::ConnectOptions options;
  options.connect_timeout = timings.connect;
  options.handshake_timeout = timings.handshake;
  options.reply_timeout = timings.reply;
  options.deadline = std::chrono::steady_clock::now() + budget;
  auto connected = castv2::cast_connect(host, port, options);
  if (!connected) return fail(chromecast_error("connect", connected.error()));
  castv2::CastConnection c = std::move(connected).value();
  if (auto s = castv2::open_virtual_connection(c, std::string(castv2::kReceiverId)); !s)
    return fail(chromecast_error("connect channel", s.error()));
  if (auto s = castv2::send_ping(c); !s) return fail(chromecast_error("ping", s.error()));
  Result<T, CastError> result = steps(c);
  // The CLOSE gets a grace of its own: a step that used up the budget still sends it.
  const auto grace = std::chrono::steady_clock::now() + timings.close_grace;
  if (!options.deadline || *options.deadline < grace) c.manager->set_overall_deadline(grace);
  (void)castv2::close_virtual_connection(c);
  return result;
}

// A session task that threw, for run_blocking_or on the device pool with "unknown
// failure" for anything else: Protocol "chromecast task: {what}".
inline Unexpected<CastError> chromecast_task_failure(std::string_view what) {
  return fail(CastError::protocol("chromecast task: " + std::string(what)));
}
inline constexpr const char* kChromecastTaskUnknown = "unknown failure";

}  // namespace vm
