// DLNA renderers by SSDP: one M-SEARCH for media renderers on every multicast-capable
// IPv4 interface, the replies' LOCATIONs gathered for a fixed window, and each
// LOCATION's device description read for the renderer's name.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/result.h"
#include "global_state/cast_records.h"

namespace vm {

// The search datagram, byte for byte (127 bytes), sent to 239.255.255.250:1900.
inline constexpr std::string_view kSsdpSearchRequest =
    "M-SEARCH * HTTP/1.1\r\n"
    "Host:239.255.255.250:1900\r\n"
    "Man:\"ssdp:discover\"\r\n"
    "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
    "MX: 3\r\n"
    "\r\n";
static_assert(kSsdpSearchRequest.size() == 127);

// The name of a renderer whose description gives none.
inline constexpr std::string_view kDefaultDlnaName = "DLNA device";

// A reply is one datagram of at most this many bytes.
inline constexpr size_t kSsdpReceiveBuffer = 65535;
// Renderers described per scan: the first LOCATIONs to arrive, at most a few from each
// source address, so that one noisy host cannot crowd out the others.
inline constexpr size_t kMaxDescribedLocations = 64;
inline constexpr size_t kMaxLocationsPerSource = 8;

// Whether a reply from `source` may have its LOCATION followed: the URL's host must be
// that same IPv4 address (a renderer names itself), and neither a loopback nor an
// unspecified address nor one of `own` (this computer's).
bool location_fits_source(std::string_view location, const boost::asio::ip::address_v4& source,
                          const std::vector<boost::asio::ip::address>& own);

// The LOCATION of a search reply: valid UTF-8, a head (up to the first blank line)
// split at CR LF, a status line whose second space-separated piece reads 200, and the
// first header named "location" in any letter case (name and value trimmed). Nothing
// for anything else (a NOTIFY, another status, bare line feeds, no LOCATION).
std::optional<std::string> ssdp_reply_location(std::string_view datagram);

// The renderer name of a description body: the trimmed text of the first element whose
// local name is "friendlyName" in any letter case; "DLNA device" when the body is not
// XML, there is no such element, or its first child is not text. A blank name stays
// blank.
std::string description_friendly_name(std::string_view body);

struct SsdpOptions {
  std::chrono::milliseconds window{3000};
  // The description client's total limit per request.
  std::chrono::milliseconds description_timeout{10000};
};

// Searches for renderers for the window and describes each distinct LOCATION that fits
// its reply's source (at the same time, each bounded by the description limit). Blocking. Fails only when no
// search could be sent or the description client cannot be built; a reply or a
// description that fails is left out.
Result<std::vector<CastDevice>> ssdp_search(const SsdpOptions& options);

}  // namespace vm
