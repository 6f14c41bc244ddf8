/*
 * Decides which of our addresses a renderer should be given and builds the URLs it fetches from
 * there. cast_server_address picks the address by route lookup, and its result is meant for the
 * `address` parameter of the two URL functions. Both put their paths together through
 * append_segment, so encoding and the dropping of dot segments are the same for each.
 */
#include "cast/cast_url.h"

#include "cast/address.h"

#include "core/text.h"
#include "media/hls_command.h"
#include "core/url.h"

namespace vm {

namespace {

// A "." or ".." segment would be resolved away by the renderer's URL parser.
void append_segment(std::string& url, std::string_view segment) {
  if (segment == "." || segment == "..") return;
  url += '/';
  url += percent_encode(segment, UrlKeep::Segment);
}

std::string base_url(const SocketAddrV4& address) { return "http://" + address.text(); }

bool loopback(Ipv4 a) { return (a.host_order >> 24) == 127; }

}  // namespace

SocketAddrV4 cast_server_address(const CastDevice& device, const SocketAddrV4& lan, const RouteLookup& route) {
  const std::optional<Ipv4> target = device_ipv4(device);
  if (!target || !route) return lan;
  const std::optional<Ipv4> source = route(*target);
  if (!source || source->host_order == 0 || (loopback(*source) && !loopback(*target))) return lan;
  return SocketAddrV4{*source, lan.port};
}

std::string cast_media_url(const SocketAddrV4& address, std::string_view media_capability,
                           std::string_view file_path) {
  std::string url = base_url(address);
  append_segment(url, "cast-media");
  append_segment(url, media_capability);
  const std::string path = lossy_utf8(file_path);
  size_t start = 0;
  // The bound includes path.size(), so the last piece is handled like the others and an empty path
  // gives one empty piece, which is skipped. "/a//b" splits into "", "a", "" and "b" and adds
  // "/a/b". After the last piece, start is size + 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view piece(path.data() + start, end - start);
    if (!piece.empty()) append_segment(url, piece);
    start = end + 1;
  }
  return url;
}

std::string cast_stream_url(const SocketAddrV4& address, std::string_view media_capability,
                            std::string_view session_id) {
  std::string url = base_url(address);
  for (std::string_view s : {std::string_view("cast-stream"), media_capability, session_id,
                             kHlsPlaylistName})
    append_segment(url, s);
  return url;
}

}  // namespace vm
