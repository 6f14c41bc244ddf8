#include "core/file_name.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(FileName, ExtensionAndStem) {
  struct Case {
    const char* path;
    std::optional<std::string_view> ext;
    std::optional<std::string> lower;
    const char* stem;
  };
  constexpr auto none = std::nullopt;
  const Case cases[] = {
      {"film.mkv", "mkv", "mkv", "film"},
      {"/v/Film.MKV", "MKV", "mkv", "Film"},
      {"/v/film.tar.gz", "gz", "gz", "film.tar"},
      {"/v/noext", none, none, "noext"},
      {"/v/.mkv", none, none, ".mkv"},          // a dot-file, not an extension
      {"/v/.hidden.MP4", "MP4", "mp4", ".hidden"},
      {"/v/film.", "", "", "film"},             // trailing dot: an empty extension
      {"/v.d/noext", none, none, "noext"},      // a dot in a folder is not the name's
      {"/v/film.mkv/", none, none, ""},         // a folder path names no file
      {"..", none, none, ".."},
      {"/v/.", none, none, "."},
      {"", none, none, ""},
      {"caf\xc3\xa9.\xc3\x89XT", "\xc3\x89XT", "\xc3\x89xt", "caf\xc3\xa9"},  // only ASCII is lowered
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_extension(c.path), c.ext) << c.path;
    EXPECT_EQ(file_extension_lower(c.path), c.lower) << c.path;
    EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
  }
}

}  // namespace
}  // namespace vm
