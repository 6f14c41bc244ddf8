// The two guards of the LAN server: the Host check (only "localhost" or an IP address
// may name us, which stops DNS-rebinding pages) and the capability check (Bearer header,
// access cookie, or the desktop key on the event stream), plus the cookie route.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "global_state/server_control.h"
#include "server/http/message.h"
#include "server/http/router.h"

namespace vm {

// The access cookie is named "{kAccessCookieName}_{port}" after the port the page was
// loaded from: browsers scope cookies by host only, and a server on another port of the
// same host must neither take this one's cookie for its own nor overwrite it.
inline constexpr std::string_view kAccessCookieName = "velmarin_access";

// Time independent of where the strings differ; unequal lengths are false at once.
bool capability_eq(std::string_view a, std::string_view b);
// The text after "Bearer " of the first Authorization header (visible ASCII only).
std::optional<std::string> bearer_token(const http::Request& req);
// The value of the first cookie called `name` in one Cookie header's text.
std::optional<std::string_view> find_access_cookie(std::string_view cookie_header, std::string_view name);
// The access cookie's name for the port that the Host value names (80 without one), or
// none when its port is not a number up to 65535.
std::optional<std::string> access_cookie_name(std::string_view host_value);

// Visible ASCII (32..126) and tab.
bool is_visible_ascii(std::string_view s);
// The Host rules: "localhost" in any case, an IPv4 address in plain dotted form or a
// bracketed IPv6 address, with any port; see the .cpp for the authority syntax.
bool is_lan_host(std::string_view host_header);

// The media capability in the route's `capability` segment (renderers' routes); a match
// marks the connection as one that presented a credential.
bool admits_media_capability(http::Request& req, std::string_view media_capability);

// 401 "unauthorized" with "cache-control: no-store".
http::Response unauthorized_response();

// Layer over every route and the fallback: 421 "unrecognized LAN server host". Reads
// the Host header, else HTTP/2's :authority; a request with both must give one value.
http::Layer require_lan_host();
// Route layer: admits the control capability (Bearer, else cookie) or, on exactly
// /api/sse, the desktop capability in the `desktop` query key.
http::Layer require_access(LanCapabilities capabilities);
// POST /api/access: trades the Bearer control capability for the access cookie.
http::Handler handle_access(LanCapabilities capabilities);

}  // namespace vm
