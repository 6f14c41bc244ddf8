// The connection channel (CONNECT, CLOSE) and the heartbeat (PING): sent, never answered.
#pragma once

#include <string>
#include <string_view>

#include "castv2/connection.h"

namespace vm::castv2 {

inline constexpr std::string_view kClientUserAgent = "Fernwire";

std::string connect_request_json();  // {"type":"CONNECT","userAgent":"Fernwire"}
std::string close_request_json();    // {"type":"CLOSE","userAgent":"Fernwire"}
std::string ping_request_json();     // {"type":"PING"}

// CONNECT to `destination` ("receiver-0" or an application's transport id).
CastStatus open_virtual_connection(CastConnection& c, const std::string& destination);
// CLOSE to "receiver-0"; a virtual connection to an application ends with the TCP one.
CastStatus close_virtual_connection(CastConnection& c);
CastStatus send_ping(CastConnection& c);

}  // namespace vm::castv2
