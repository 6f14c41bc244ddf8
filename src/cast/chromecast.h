// Chromecast sessions on the Cast v2 client: each operation opens its own connection
// (TLS, the receiver channel, one PING), does its exchanges, sends CLOSE and drops the
// connection, all on one thread of the blocking-work pool and within one budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cast/device_command.h"
#include "cast/poller.h"
#include "cast/session_records.h"
#include "castv2/connection.h"
#include "castv2/error.h"

namespace vm {

struct ChromecastTimings {
  std::chrono::milliseconds connect{5000};     // each TCP connect attempt
  std::chrono::milliseconds handshake{5000};   // the TLS handshake
  std::chrono::milliseconds reply{15000};      // each send and each awaited reply
  std::chrono::milliseconds budget{10000};     // a whole status, pause, stop, seek or volume
  std::chrono::milliseconds load_budget{30000};  // a whole load: a receiver launch takes seconds
  std::chrono::milliseconds close_grace{1000};   // the CLOSE after a step that used up the budget
};

// The running application's transport and its first media session.
struct ChromecastTarget {
  std::string transport_id;
  int32_t media_session_id = 0;
};

// Protocol "chromecast {step}: {client error text}"; an Io error is marked as no answer.
CastError chromecast_error(std::string_view step, const castv2::CastClientError& error);

// The receiver's answers when nothing plays on it: no application, or an application
// with no media session.
inline constexpr std::string_view kChromecastNoApp = "chromecast: no app running";
inline constexpr std::string_view kChromecastNothingLoaded = "chromecast: nothing loaded";

// The receiver's answer when its front application, or the media session in it, is not
// the one velmarin's last load on it launched.
inline constexpr std::string_view kChromecastForeign = "chromecast: another sender's media is playing";

// What velmarin's last load on a receiver launched: the application and its session,
// its transport and the media session of the loaded media.
struct ChromecastLoaded {
  std::string app_id;
  std::string session_id;
  std::string transport_id;
  int32_t media_session_id = 0;
  // Where the loaded stream begins in the title: a seek to a point of the title asks the
  // receiver for that point less this.
  double offset_secs = 0.0;
  bool operator==(const ChromecastLoaded&) const = default;
};
// Kept per receiver ("{host}:{port}") for the process by each successful load.
std::optional<ChromecastLoaded> chromecast_loaded(const std::string& receiver);

// On an opened connection: the first application of the receiver status (Protocol
// kChromecastNoApp when none, or when it has no media channel, as an idle screen)
// and the first entry of its media status (Protocol kChromecastNothingLoaded when
// none). With `ours`, the application must be that one and the entry its media session
// (Protocol kChromecastForeign otherwise).
Result<ChromecastTarget, CastError> chromecast_query_status(castv2::CastConnection& c,
                                                            const ChromecastLoaded* ours = nullptr);

// The operations; each runs its whole session on the blocking-work pool. A failure of
// the task itself gives Protocol "chromecast task: {}".
// Pause, resume, stop and seek act only on the media session of velmarin's last load
// on the receiver (when it made one in this process).
// A load of a stream that begins `offset_secs` into the title asks for start_secs less
// the offset (never below 0); seeks of it then count from the offset. Its statuses carry
// the receiver's own time (the poller adds the offset, PlayWatch::offset_secs).
boost::asio::awaitable<CastOutcome> chromecast_load(std::string host, uint16_t port, std::string url,
                                                    double start_secs = 0.0, ChromecastTimings timings = {},
                                                    double offset_secs = 0.0);
boost::asio::awaitable<CastOutcome> chromecast_pause(std::string host, uint16_t port, ChromecastTimings timings = {});
boost::asio::awaitable<CastOutcome> chromecast_resume(std::string host, uint16_t port, ChromecastTimings timings = {});
// A receiver with nothing of ours playing (its app closed, nothing loaded, another
// sender's media) is already stopped: that is a success, so that a session whose cast
// the TV ended can still be ended.
boost::asio::awaitable<CastOutcome> chromecast_stop(std::string host, uint16_t port, ChromecastTimings timings = {});
// The position goes out less the loaded stream's offset (the exchange sends it as a
// 32-bit float); unchanged otherwise.
boost::asio::awaitable<CastOutcome> chromecast_seek(std::string host, uint16_t port, double position_secs,
                                                    ChromecastTimings timings = {});
// The level as given (the exchange bounds it to 0..1).
boost::asio::awaitable<CastOutcome> chromecast_set_volume(std::string host, uint16_t port, double level,
                                                          ChromecastTimings timings = {});
// The one status read, the poller's: the receiver status, its application's media status,
// then the status of that media session (chromecast_playback_status of its first entry).
// A receiver with nothing playing (no application, no media session) gives
// chromecast_idle_status, not a failure; one playing what our last load did not launch
// gives Stopped with `foreign`.
boost::asio::awaitable<Result<PlaybackStatus, CastError>> chromecast_status(std::string host, uint16_t port,
                                                                            ChromecastTimings timings = {});

// The Chromecast arm of send_device_command: the device's "{host}:{port}" (Protocol
// "bad address: {address}" without one), then the operation of the command (a load
// sends no title).
boost::asio::awaitable<CastOutcome> chromecast_command(CastDevice device, DeviceCommand command);

}  // namespace vm
