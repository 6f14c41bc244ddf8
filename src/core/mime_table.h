// Content types by file extension, and the image types every reader of covers shares.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vm {

struct MimeRow {
  std::string_view ext;  // lower case, without the "."
  std::string_view type;
};

// The type of the row for `ext_lower` (an extension already lower-cased); none without one.
std::optional<std::string_view> mime_lookup(std::span<const MimeRow> rows, std::string_view ext_lower);
// The image rows of `image_mime_type`, for a caller that has the extension already.
std::span<const MimeRow> image_mime_rows();
// The image type of a path's extension (ASCII case ignored): JPEG, PNG, WebP, GIF, AVIF
// and BMP, the raster types a cover or a desktop asset may have; none for any other file.
// SVG is left out: it can carry script, and covers are raster frames.
std::optional<std::string_view> image_mime_type(std::string_view path);

}  // namespace vm
