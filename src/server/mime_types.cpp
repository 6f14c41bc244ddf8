/*
 * Picks a content type from a path's extension alone, without opening the file: the shared image
 * table is asked first, then the media rows here, and octet-stream answers for the rest.
 */
#include "server/mime_types.h"

#include <string>

#include "core/file_name.h"
#include "core/mime_table.h"

namespace vm {

namespace {

// The media the server streams; image types come from the shared table.
constexpr MimeRow kMediaTypes[] = {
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
    {"m3u8", "application/vnd.apple.mpegurl"},
};
constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace

std::string_view mime_type_for(const std::filesystem::path& path) {
  const std::string p = path.string();
  const auto ext = file_extension_lower(p);
  if (!ext) return kOctetStream;
  // Should an extension stand in both tables, the image row wins. "clip.MKV" is looked up as
  // "mkv".
  if (auto image = mime_lookup(image_mime_rows(), *ext)) return *image;
  return mime_lookup(kMediaTypes, *ext).value_or(kOctetStream);
}

}  // namespace vm
