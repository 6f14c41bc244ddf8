// resolve_playability on a real catalog file with real ffprobe.
#include <filesystem>

#include <gtest/gtest.h>

#include "clips.h"
#include "library/catalog_fixture.h"
#include "library/playability.h"
#include "media/probe.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh catalog and a directory of real clips. Movie 10 is a single file and
// movie 20 a series of two episodes. A file's path is the place path, the movie's relative path
// and, for a series, the entry from children_json, as in place + "/Show" + "/e2.mp4". The stored
// 99.0 seconds of movie 10 differ on purpose from the clip's 2 seconds, so a test can tell whether
// a probe wrote the duration.
class Playability : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test sees the null db this
    // early return leaves.
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "needs ffmpeg and ffprobe";
    place = test::make_temp_dir("place");
    fs::copy_file(test::clip({.file_name = "h264-aac.mkv"}), place + "/film.mkv");
    fs::create_directories(place + "/Show");
    fs::copy_file(test::clip({.file_name = "h264-aac.mkv"}), place + "/Show/e1.mkv");
    fs::copy_file(test::clip({.file_name = "hevc.mp4", .video = "libx265"}), place + "/Show/e2.mp4");
    db = std::make_shared<Database>(test::open_fresh_catalog());
    test::exec_ok(*db, "INSERT INTO place (id, path) VALUES (1, '" + place + "')");
    test::exec_ok(*db,
                  "INSERT INTO movie (id, title, relative_path, place_id, duration) VALUES (10, 'Film', '/film.mkv', 1, 99.0);"
                  "INSERT INTO movie (id, title, relative_path, place_id, children_json) "
                  "VALUES (20, 'Show', '/Show', 1, '[\"/e1.mkv\",\"/e2.mp4\"]')");
  }
  // The text in col goes into the query unchanged, so callers can pass a whole SQL expression as
  // well as a column name. A NULL result comes back as the text "NULL".
  std::string column(int64_t id, const std::string& col) {
    return test::query_text(*db, "SELECT " + col + " FROM movie WHERE id = " + std::to_string(id));
  }
  std::string place;
  DbHandle db;
  const std::string no_ffprobe = "/nonexistent/ffprobe";  // any probe with it fails
};

TEST_F(Playability, FirstFileIsProbedOnceAndCached) {
  auto first = resolve_playability(db, 10, 0, "ffprobe");
  ASSERT_TRUE(first.ok()) << first.error().chain();
  EXPECT_EQ(*first, "remux");
  EXPECT_EQ(column(10, "playability"), "remux");
  // In SQLite, joining with NULL gives NULL, so this one comparison fails if any of the five
  // columns was left empty.
  EXPECT_EQ(column(10, "container || ' ' || video_codec || ' ' || audio_codec || ' ' || width || 'x' || height"),
            "mkv h264 aac 320x180");
  EXPECT_NEAR(std::stod(column(10, "duration")), 2.0, 0.15);
  // The cover worker still sees the title as a candidate.
  EXPECT_EQ(column(10, "probed_at"), "NULL");

  // The program path doesn't exist, so a success here proves that the answer came from the row and
  // no probe was started.
  auto cached = resolve_playability(db, 10, 0, no_ffprobe);
  ASSERT_TRUE(cached.ok()) << cached.error().chain();
  EXPECT_EQ(*cached, "remux");
}

TEST_F(Playability, StoredDecisionWinsEvenWhenTheFileChanged) {
  // A probe of this file would say "remux", as the test above shows. Getting "direct" back means
  // the stored text was returned without looking at the file.
  test::exec_ok(*db, "UPDATE movie SET playability = 'direct' WHERE id = 10");
  auto r = resolve_playability(db, 10, 0, no_ffprobe);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(*r, "direct");
}

TEST_F(Playability, SeriesEpisodes) {
  // The steps run in order on one row, and each sees what the earlier ones stored. Episode numbers
  // start at 1: episode 2 is e2.mp4, whose hevc video needs a transcode, and episode 1 is e1.mkv,
  // a remux. Storing the answer for episode 2 would give the wrong mode for the first entry, since
  // the row has a single playability column.
  struct Step {
    int64_t episode;
    std::string ffprobe;
    std::optional<std::string> answer;  // none: the probe fails
    std::string stored;                 // the series row's playability afterwards
  } steps[] = {
      {2, "ffprobe", "transcode", "NULL"},   // a later episode: probed, nothing stored
      {2, no_ffprobe, std::nullopt, "NULL"},  // ... and probed again on every call
      {1, "ffprobe", "remux", "remux"},      // episode 1 names the first entry and stores
      {0, no_ffprobe, "remux", "remux"},     // ... which episode 0 then shares
  };
  for (const auto& s : steps) {
    auto r = resolve_playability(db, 20, s.episode, s.ffprobe);
    if (s.answer) {
      ASSERT_TRUE(r.ok()) << s.episode << ": " << r.error().chain();
      EXPECT_EQ(*r, *s.answer) << s.episode;
    } else {
      ASSERT_FALSE(r.ok()) << s.episode;
      // The message names the second entry's full path, so this also checks how the episode number
      // maps to a file.
      EXPECT_EQ(r.error().outer(), "spawn ffprobe for " + place + "/Show/e2.mp4");
    }
    EXPECT_EQ(column(20, "playability"), s.stored) << s.episode;
  }
}

TEST_F(Playability, Errors) {
  test::write_file(place + "/broken.mkv", "not a video");
  test::exec_ok(*db, "INSERT INTO movie (id, relative_path, place_id) VALUES (30, '/broken.mkv', 1)");
  // A movie without children has no numbered episodes, so even episode 1 fails for movie 10. Movie
  // 20 has two entries: 3 is past the end, and -1 must be refused before it is used as an index.
  struct Case {
    int64_t movie, episode;
    std::string error;  // the outermost message
  } cases[] = {
      {99, 0, "movie 99 not found"},
      {10, 1, "episode 1 not found for movie 10"},
      {20, 3, "episode 3 not found for movie 20"},
      {20, -1, "episode -1 not found for movie 20"},
  };
  for (const auto& c : cases) {
    auto r = resolve_playability(db, c.movie, c.episode, "ffprobe");
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().outer(), c.error);
  }
  auto broken = resolve_playability(db, 30, 0, "ffprobe");
  ASSERT_FALSE(broken.ok());
  // rfind with position 0 tests for a prefix. What follows is ffprobe's own text, which isn't
  // compared because its wording isn't ours.
  EXPECT_EQ(broken.error().outer().rfind("ffprobe failed for " + place + "/broken.mkv: ", 0), 0u) << broken.error().outer();
  EXPECT_EQ(column(30, "playability || probed_at"), "NULL");
}

TEST_F(Playability, StoreKeepsTheDurationAProbeLacks) {
  // The first case has no duration, so the row's 99.0 stays. The second has no container, and
  // there the "mkv" stored by the first case must be cleared: duration is kept when missing,
  // container is not. Playability isn't passed in; it follows from the codecs, h264 with aac in
  // mkv giving remux and hevc giving transcode.
  struct Case {
    ProbeInfo info;
    ProbeStamp stamp;
    std::string row;  // duration|container|playability|stamped
  } cases[] = {
      {{std::nullopt, 1, 2, "mkv", "h264", "aac"}, ProbeStamp::Keep, "99.0|mkv|remux|0"},
      {{12.5, std::nullopt, std::nullopt, std::nullopt, "hevc", std::nullopt}, ProbeStamp::Set, "12.5||transcode|1"},
  };
  for (const auto& c : cases) {
    // Only the duration and the stamp are reset between cases. The other columns carry over, which
    // lets the second case show that an old container is overwritten.
    test::exec_ok(*db, "UPDATE movie SET duration = 99.0, probed_at = NULL WHERE id = 10");
    ASSERT_TRUE(
        with_catalog(db, [&](db::Connection& conn) { return store_probe_result(conn, 10, c.info, c.stamp); }).ok());
    // ifnull is needed for the container because a single NULL would turn the whole joined text
    // into NULL.
    EXPECT_EQ(column(10, "duration || '|' || ifnull(container, '') || '|' || playability || '|' || (probed_at IS NOT NULL)"),
              c.row);
  }
  // A movie id without a row changes nothing and is no error.
  EXPECT_TRUE(with_catalog(db, [](db::Connection& c) { return store_probe_result(c, 12345, {}, ProbeStamp::Set); }).ok());
}

}  // namespace
}  // namespace vm
