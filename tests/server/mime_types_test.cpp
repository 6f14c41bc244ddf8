/*
 * Checks that a content type follows from the extension of the path's last component, in either
 * letter case, with application/octet-stream when there is none or it is unknown.
 */
#include "server/mime_types.h"

#include <gtest/gtest.h>

namespace vm::test {
namespace {

TEST(MimeTypes, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  // A name that is nothing but a leading dot and text, as in "/a/.mkv", has no extension, and a
  // dot in a folder name, as in "/a.mkv/b", does not count.
  const Case cases[] = {
      {"/a/b.mp4", "video/mp4"},       {"/a/b.M4V", "video/x-m4v"},      {"/a/b.mkv", "video/x-matroska"},
      {"/a/b.mov", "video/quicktime"}, {"/a/b.webm", "video/webm"},      {"/a/b.avi", "video/x-msvideo"},
      {"/a/b.ts", "video/vnd.dlna.mpeg-tts"}, {"/a/b.m2ts", "video/vnd.dlna.mpeg-tts"},
      {"/a/b.MTS", "video/vnd.dlna.mpeg-tts"}, {"/a/b.wmv", "video/x-ms-wmv"}, {"/a/b.flv", "video/x-flv"},
      {"/a/b.JPG", "image/jpeg"},      {"/a/b.jpeg", "image/jpeg"},      {"/a/b.png", "image/png"},
      {"/a/b.webp", "image/webp"},     {"/a/b.GIF", "image/gif"},        {"/a/b", "application/octet-stream"},
      {"/a/.mkv", "application/octet-stream"}, {"/a.mkv/b", "application/octet-stream"},
      {"/a/b.xyz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace vm::test
