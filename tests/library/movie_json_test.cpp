/*
 * Compares the JSON text of a movie character by character, first with its optional values unset
 * and then with them filled in, so member order, nulls and escaping are all fixed. The same two
 * movies then check that a list is the single objects joined by commas in brackets.
 */
#include "library/catalog.h"

#include <limits>

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(SerializeMovie, WritesSixteenMembersInOrder) {
  Movie bare;
  bare.id = 4;
  bare.relative_path = "/a \"b\".mkv";
  bare.place_id = 1;
  bare.path = "/m/a \"b\".mkv";
  bare.added_at = 1700000000;
  EXPECT_EQ(serialize_movie(bare),
            R"({"id":4,"title":null,"relativePath":"/a \"b\".mkv","placeId":1,"path":"/m/a \"b\".mkv",)"
            R"("duration":null,"cover":null,"childrenJson":null,"addedAt":1700000000,"container":null,)"
            R"("videoCodec":null,"audioCodec":null,"width":null,"height":null,"playability":null,"progress":[]})");

  Movie full = bare;
  full.title = "Show";
  // A whole number of seconds keeps its decimal: 90.0 is written as 90.0, not 90.
  full.duration = 90.0;
  full.cover = "/d/cover/4.jpg";
  // This is already JSON text, yet it goes out as an escaped string, not as a nested array.
  full.children_json = R"(["/E1.mkv"])";
  full.container = "mkv";
  full.video_codec = "h264";
  full.audio_codec = "aac";
  full.width = 1280;
  full.height = 720;
  full.playability = "remux";
  // JSON has no NaN, so the second position must come out as null while its entry stays.
  full.progress = {{.episode = 0, .position_secs = 12.5, .updated_at = 10},
                   {.episode = 2, .position_secs = std::numeric_limits<double>::quiet_NaN(), .updated_at = 11}};
  EXPECT_EQ(serialize_movie(full),
            R"({"id":4,"title":"Show","relativePath":"/a \"b\".mkv","placeId":1,"path":"/m/a \"b\".mkv",)"
            R"("duration":90.0,"cover":"/d/cover/4.jpg","childrenJson":"[\"/E1.mkv\"]","addedAt":1700000000,)"
            R"("container":"mkv","videoCodec":"h264","audioCodec":"aac","width":1280,"height":720,)"
            R"("playability":"remux","progress":[{"episode":0,"positionSecs":12.5,"updatedAt":10},)"
            R"({"episode":2,"positionSecs":null,"updatedAt":11}]})");
  const Movie both[] = {bare, full};
  EXPECT_EQ(serialize_movies(both), "[" + serialize_movie(bare) + "," + serialize_movie(full) + "]");
  EXPECT_EQ(serialize_movies({}), "[]");
}

}  // namespace
}  // namespace vm
