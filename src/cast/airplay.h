// Classic AirPlay receivers over plain HTTP: load, pause, stop and seek (there is no
// volume control), the sender that maps the receiver's answer to a CastError, and the
// property-list number reader for /playback-info.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cast/device_command.h"
#include "cast/http_client.h"

namespace vm {

// Sends `request`. Fails with Protocol "airplay: {}" on a transport failure,
// PairingRequired with `device` on 401, 403 or 453, Protocol "airplay HTTP {}" on any
// other status outside 200–299. The response body is not looked at.
boost::asio::awaitable<Result<HttpResponse, CastError>> airplay_send(DeviceHttpClientHandle client,
                                                                    HttpRequest request, std::string device);

// The request of a command below `base` ("http://host:port"); nothing for Volume.
std::optional<HttpRequest> airplay_request(std::string_view base, const DeviceCommand& command);

struct PlaybackStatus;

// A receiver is at the start point when it plays within this of it.
inline constexpr double kStartReachedSecs = 5.0;

struct AirplayStartTimings {
  std::chrono::milliseconds wait{15000};  // the receiver opens the file after answering /play
  std::chrono::milliseconds check{500};
  int scrubs = 4;  // a scrub before its player exists is answered and dropped
};

// Whether /playback-info shows our file open: ready, with a duration that matches the
// file's within kForeignDurationSecs when that is known (for a moment after /play a
// receiver still reports the previous video's).
bool airplay_ready_for(const PlaybackStatus& status, std::optional<double> file_duration);

// After /play of a load with a start point: reads /playback-info until the receiver has
// our file open, then scrubs to the start until it reads back there, within the wait.
// A receiver that never gets there, or whose /playback-info fails or is no property
// list, is left playing where it is (success). Protocol
// kSupersededPlay when the load is no longer current.
boost::asio::awaitable<CastOutcome> airplay_reach_start(DeviceHttpClientHandle client, std::string base,
                                                        std::string device, LoadCommand load,
                                                        AirplayStartTimings timings = {});

// The AirPlay arm of send_device_command. A load with a start point returns once the
// receiver reached it (airplay_reach_start).
boost::asio::awaitable<CastOutcome> airplay_command(CastDevice device, DeviceCommand command);

// The number after the first <key> whose text is exactly `key`: the next sibling
// element's trimmed text as a finite decimal number. Nothing when the text is not XML,
// the key is absent, or its value is missing, not a number, or not finite.
std::optional<double> plist_number(std::string_view text, std::string_view key);
// The same search for a <true/> or <false/> value; nothing for any other value.
std::optional<bool> plist_bool(std::string_view text, std::string_view key);
// Whether the text parses as XML with a root element.
bool plist_readable(std::string_view text);

}  // namespace vm
