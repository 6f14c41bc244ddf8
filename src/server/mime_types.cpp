#include "server/mime_types.h"

#include <array>
#include <string>

#include "core/text.h"

namespace vm {

namespace {

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};
constexpr std::array<MimeEntry, 16> kMimeTypes = {{
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"avi", "video/x-msvideo"},
    {"ts", "video/vnd.dlna.mpeg-tts"},
    {"m2ts", "video/vnd.dlna.mpeg-tts"},
    {"mts", "video/vnd.dlna.mpeg-tts"},
    {"wmv", "video/x-ms-wmv"},
    {"flv", "video/x-flv"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"m3u8", "application/vnd.apple.mpegurl"},
}};
constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace

std::string_view mime_type_for(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return kOctetStream;
  const std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
  for (const auto& e : kMimeTypes)
    if (e.ext == ext) return e.type;
  return kOctetStream;
}

}  // namespace vm
