/*
 * Finds content types by comparing extensions against a small table. image_mime_type takes the
 * lower-cased extension from the path and hands it to mime_lookup.
 */
#include "core/mime_table.h"

#include "core/file_name.h"

namespace vm {

namespace {

constexpr MimeRow kImageTypes[] = {
    {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"}, {"webp", "image/webp"},
    {"gif", "image/gif"},  {"avif", "image/avif"}, {"bmp", "image/bmp"},
};

}  // namespace

// The comparison is exact and the first matching row wins, so "JPG" finds nothing here.
std::optional<std::string_view> mime_lookup(std::span<const MimeRow> rows, std::string_view ext_lower) {
  for (const MimeRow& r : rows)
    if (r.ext == ext_lower) return r.type;
  return std::nullopt;
}

std::span<const MimeRow> image_mime_rows() { return kImageTypes; }

std::optional<std::string_view> image_mime_type(std::string_view path) {
  const auto ext = file_extension_lower(path);
  if (!ext) return std::nullopt;
  return mime_lookup(kImageTypes, *ext);
}

}  // namespace vm
