/*
 * Checks that image_mime_type goes by the path's extension in either letter case, and gives no
 * value for svg, mkv or a missing or empty extension.
 */
#include "core/mime_table.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(MimeTable, ImageTypes) {
  struct Case {
    const char* path;
    std::optional<std::string_view> type;
  };
  // In "/c.png/1" the dot belongs to the folder, so it must not count.
  const Case cases[] = {
      {"/c/1.jpg", "image/jpeg"}, {"/c/1.JPEG", "image/jpeg"}, {"/c/1.png", "image/png"},
      {"/c/1.webp", "image/webp"}, {"/c/1.Gif", "image/gif"},  {"/c/1.avif", "image/avif"},
      {"/c/1.bmp", "image/bmp"},  {"/c/1.svg", std::nullopt},  {"/c/1.mkv", std::nullopt},
      {"/c/.png", std::nullopt},   // a dot-file has no extension
      {"/c.png/1", std::nullopt}, {"png", std::nullopt},       {"/c/1.", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(image_mime_type(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace vm
