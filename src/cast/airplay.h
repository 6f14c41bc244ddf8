// Classic AirPlay receivers over plain HTTP: load, pause, stop and seek (there is no
// volume control), the sender that maps the receiver's answer to a CastError, and the
// property-list number reader for /playback-info.
#pragma once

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

// The AirPlay arm of send_device_command.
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
