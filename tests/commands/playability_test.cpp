/*
 * Drives the playability command through the test harness against real files and a small catalog,
 * comparing each rendered answer with its exact text. Two one-second clips are encoded first, then
 * the rows that refer to them are inserted, then the calls run. The closing query depends on those
 * calls, because an answer worked out for a movie is stored in its row.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/subprocess.h"
#include "harness.h"
#include "library/catalog_fixture.h"
#include "support/test_env.h"

namespace vm::commands::test {
namespace {

// A failed ASSERT_TRUE returns from this helper only, so the calling test records the failure but
// carries on.
void make_clip(const std::string& path, const std::vector<std::string>& codec_args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10",
                                   "-t", "1"};
  // ffmpeg applies options to the next file named, so the codec options must stand between the
  // input and the output path.
  argv.insert(argv.end(), codec_args.begin(), codec_args.end());
  argv.push_back(path);
  auto r = run_process(argv);
  // r holds a process result only when r.ok() is true, so both the check and the message test that
  // first.
  ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->output : r.error().chain());
}

TEST(PlayabilityCommand, StoredDecisionProbeAndErrors) {
  VM_REQUIRE_PROGRAM("ffmpeg");
  VM_REQUIRE_PROGRAM("ffprobe");
  const std::string root = vm::test::make_temp_dir("Movies");
  make_clip(root + "/clip.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  std::filesystem::create_directories(root + "/Show");
  // Only the first of the two episodes listed in children_json gets a file, which leaves episode 2
  // to fail in the probe.
  make_clip(root + "/Show/Show 01.avi", {"-c:v", "mpeg4"});
  Harness h;
  {
    vm::test::exec_ok(*h.ctx.db,
                      "INSERT INTO place (id, path) VALUES (1, '" + root + "');"
                      "INSERT INTO movie (id, title, relative_path, place_id, playability) VALUES (5, 'Cached', "
                      "'/gone.mkv', 1, 'remux');"
                      "INSERT INTO movie (id, title, relative_path, place_id) VALUES (7, 'Clip', '/clip.mp4', 1);"
                      "INSERT INTO movie (id, title, relative_path, place_id, children_json) VALUES (8, 'Show', "
                      "'/Show', 1, '[\"/Show 01.avi\",\"/Show 02.avi\"]');");
  }
  struct Case {
    const char* args;
    std::string expected;
  };
  const Case cases[] = {
      // the stored decision answers without a probe (the file does not even exist)
      {R"({"movieId":5})", resolved(R"("remux")")},
      {R"({"movieId":5,"episode":null})", resolved(R"("remux")")},
      {R"({"movieId":7})", resolved(R"("direct")")},
      {R"({"movieId":8,"episode":1})", resolved(R"("transcode")")},
      {R"({"movieId":99})", rejected(R"("movie 99 not found")")},
      {R"({"movieId":5,"episode":3})", rejected(R"("episode 3 not found for movie 5")")},
      {R"({"movieId":8,"episode":-1})", rejected(R"("episode -1 not found for movie 8")")},
      {R"({"episode":1})",
       rejected(R"("invalid args `movieId` for command `playability`: command playability missing required key movieId")")},
      {R"({"movieId":"7"})",
       rejected(R"("invalid args `movieId` for command `playability`: invalid type: string \"7\", expected i64")")},
  };
  for (const auto& c : cases) EXPECT_EQ(show(h.call("playability", std::string(c.args))), c.expected) << c.args;
  {
    // Ordered by id, the rows are 5, 7 and 8: "remux" was inserted, the other two were written by
    // the calls above.
    EXPECT_EQ(vm::test::query_list(*h.ctx.db, "SELECT playability FROM movie ORDER BY id"),
              "remux,direct,transcode")
        << "the first file's decision is stored";
  }
  // a later episode whose file is missing: the probe's failure, outermost message only
  auto missing = h.call("playability", std::string(R"({"movieId":8,"episode":2})"));
  EXPECT_EQ(missing.kind, Answer::Kind::Rejected);
  EXPECT_NE(missing.json.find("Show 02.avi"), std::string::npos) << missing.json;
}

}  // namespace
}  // namespace vm::commands::test
