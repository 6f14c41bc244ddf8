// The URLs a renderer fetches from the LAN server: the file itself under /cast-media
// and an HLS playlist under /cast-stream, each below the media capability.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "global_state/cast_records.h"
#include "global_state/lan_address.h"

namespace vm {

// The local source address of the kernel's route towards an address (route_source_towards).
using RouteLookup = std::function<std::optional<Ipv4>(Ipv4)>;

// Where `device` reaches our server: the source address of the route towards the
// device's own IPv4 address with the server's port, since a renderer behind another
// interface than the default route's cannot reach the LAN address. `lan` when the
// device has no IPv4 address or the lookup gives none (or a loopback address for a
// device that is not on loopback).
SocketAddrV4 cast_server_address(const CastDevice& device, const SocketAddrV4& lan, const RouteLookup& route);

// Each segment is percent_encode(…, UrlKeep::Segment): "/", "?", "#", "%", the space and
// every non-ASCII byte are encoded, so the server decodes the segment back unchanged.

// "http://{address}/cast-media/{capability}/{piece}/…" with one segment for each
// non-empty piece of `file_path` split at "/"; the path is made valid UTF-8 first
// (invalid sequences become U+FFFD), and pieces "." and ".." are left out.
std::string cast_media_url(const SocketAddrV4& address, std::string_view media_capability,
                           std::string_view file_path);

// "http://{address}/cast-stream/{capability}/{session}/master.m3u8", segment by segment
// (a "." or ".." segment is left out here too).
std::string cast_stream_url(const SocketAddrV4& address, std::string_view media_capability,
                            std::string_view session_id);

}  // namespace vm
