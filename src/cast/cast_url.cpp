#include "cast/cast_url.h"

#include "core/text.h"
#include "media/hls_command.h"

namespace vm {

namespace {

bool in_segment_set(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                     // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=':                                     // sub-delims
    case ':': case '@':
      return true;
    default:
      return false;
  }
}

// A "." or ".." segment would be resolved away by the renderer's URL parser.
void append_segment(std::string& url, std::string_view segment) {
  if (segment == "." || segment == "..") return;
  url += '/';
  url += percent_encode_segment(segment);
}

std::string base_url(const SocketAddrV4& address) { return "http://" + address.text(); }

}  // namespace

std::string percent_encode_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_segment_set(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string cast_media_url(const SocketAddrV4& address, std::string_view media_capability,
                           std::string_view file_path) {
  std::string url = base_url(address);
  append_segment(url, "cast-media");
  append_segment(url, media_capability);
  const std::string path = lossy_utf8(file_path);
  size_t start = 0;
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
