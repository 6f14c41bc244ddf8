// The URLs a renderer fetches from the LAN server: the file itself under /cast-media
// and an HLS playlist under /cast-stream, each below the media capability.
#pragma once

#include <string>
#include <string_view>

#include "global_state/lan_address.h"

namespace vm {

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
