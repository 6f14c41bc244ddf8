// The cover worker on a real catalog file, with real ffprobe and ffmpeg.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "clips.h"
#include "library/catalog_fixture.h"
#include "library/cover_backfill.h"
#include "library/playability.h"
#include "library/test_fuse.h"
#include "support/wait.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::wait_until;

TEST(CoverBackfill, SeekTime) {
  struct Case {
    std::optional<double> probed, stored;
    const char* seek;
  } cases[] = {
      {10.0, std::nullopt, "5.000"}, {5.5, std::nullopt, "2.750"}, {15.9, std::nullopt, "7.950"},
      {16.0, std::nullopt, "8.000"}, {7200.0, 12.0, "8.000"},      {std::nullopt, 12.0, "6.000"},
      {std::nullopt, 0.0, "8.000"},  {std::nullopt, -4.0, "8.000"}, {std::nullopt, std::nullopt, "8.000"},
  };
  for (const auto& c : cases) {
    // The whole vector is compared because order matters to ffmpeg: -ss ahead of -i seeks in the
    // input instead of decoding up to that time.
    auto args = cover_ffmpeg_args("ff", cover_seek_secs(c.probed, c.stored), "/m/a.mkv", "/d/cover/3.jpg");
    EXPECT_EQ(args, (std::vector<std::string>{"ff", "-y", "-ss", c.seek, "-i", "/m/a.mkv", "-frames:v", "1", "-an", "-vf",
                                              "scale=-2:720", "-q:v", "3", "/d/cover/3.jpg"}))
        << c.probed.value_or(-1) << " / " << c.stored.value_or(-1);
  }
}

// A child name is appended to the title's own path, so "/b.mkv" under "/p/Show" becomes
// "/p/Show/b.mkv". No list, an empty one, broken JSON or an object leaves the title's path as the
// source. A list that opens with a number is refused as a whole, not searched for its next name.
TEST(CoverBackfill, SourceFile) {
  struct Case {
    std::optional<std::string> children;
    std::string source;
  } cases[] = {
      {std::nullopt, "/p/Show"},
      {R"(["/b.mkv","/a.mkv"])", "/p/Show/b.mkv"},  // list order, not name order
      {"[]", "/p/Show"},
      {"not json", "/p/Show"},
      {R"([1,"/a.mkv"])", "/p/Show"},
      {R"({"a":"/a.mkv"})", "/p/Show"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cover_source_file({.id = 1, .path = "/p/Show", .children_json = c.children}), c.source)
        << c.children.value_or("(none)");
}

// Gives a test its own place and data directories, a fresh catalog and an app that records events.
// Place row 1 points at `place`, and covers land in the "cover" directory under `data`. A test
// puts titles in with add(), runs a pass, then reads the outcome back with column() and
// refresh_payloads().
class CoverPass : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can use db and app without
    // checking them for null.
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "needs ffmpeg and ffprobe";
    place = test::make_temp_dir("place");
    data = test::make_temp_dir("data");
    db = std::make_shared<Database>(test::open_fresh_catalog());
    // The app holds the same handle as the fixture, so a pass sees the rows a test has just
    // written and the test sees what the pass stored.
    app = std::make_shared<test::RecordingApp>(db, data);
    test::exec_ok(*db, "INSERT INTO place (id, path) VALUES (1, '" + place + "')");
  }
  // With an empty from_clip just the row is inserted, and the test supplies the file, if there is
  // to be one. `relative` needs its leading slash, as it is appended to the place as it stands.
  // `children` is pasted in as SQL, so a JSON list has to bring its own single quotes.
  void add(int64_t id, const std::string& relative, const std::string& from_clip,
           const std::string& children = "NULL") {
    if (!from_clip.empty()) {
      fs::create_directories(fs::path(place + relative).parent_path());
      fs::copy_file(from_clip, place + relative);
    }
    // Neither cover nor probed_at is set, which is what makes a new title a candidate for the
    // pass.
    test::exec_ok(*db, "INSERT INTO movie (id, relative_path, place_id, children_json) VALUES (" + std::to_string(id) +
                                ", '" + relative + "', 1, " + children + ")");
  }
  // A file written a while ago: one written just now may still be being copied.
  void age(const std::string& relative) {
    fs::last_write_time(place + relative, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // `col` is pasted into the SELECT, so it may be a whole expression such as coalesce(cover,
  // probed_at). The tests compare with the text "NULL" to recognise an SQL null.
  std::string column(int64_t id, const std::string& col) {
    return test::query_text(*db, "SELECT " + col + " FROM movie WHERE id = " + std::to_string(id));
  }
  // Nothing clears the recorded events between passes, so a count taken after a second pass
  // includes the announcements of the first.
  std::vector<std::string> refresh_payloads() {
    std::vector<std::string> out;
    for (const auto& e : app->events_named("library:refresh")) out.push_back(e.payload);
    return out;
  }
  std::string place, data;
  DbHandle db;
  std::shared_ptr<test::RecordingApp> app;
};

// Six titles go through one pass: 10, 20 and 50 get covers, 30 fails in ffprobe, 40 fails in
// ffmpeg for want of a picture, and 60 is stamped beforehand and must be left alone.
TEST_F(CoverPass, CoversStampsFailuresAndAnnouncesOnce) {
  const std::string good = test::clip({.file_name = "h264-aac.mp4"});
  add(10, "/film.mp4", good);
  add(20, "/Show", "", R"('["/b.mkv","/a.mkv"]')");
  // add() made no directory for this title because it was given no clip, so the folder has to
  // exist before the copy.
  fs::create_directories(place + "/Show");
  fs::copy_file(test::clip({.file_name = "h264-aac.mkv"}), place + "/Show/b.mkv");
  // The episode that is first by name is not a video, so a worker that sorted the list would fail
  // on this title.
  test::write_file(place + "/Show/a.mkv", "not a video");
  add(30, "/broken.mkv", "");
  test::write_file(place + "/broken.mkv", "not a video");
  add(40, "/audio.mp4", test::clip({.file_name = "audio-only.mp4", .video = ""}));
  // Without the older write time these failures would count as copies in progress and stay
  // unstamped, and the second pass below would try them again.
  for (const char* file : {"/Show/a.mkv", "/broken.mkv", "/audio.mp4"}) age(file);
  add(50, "/classified.mkv", test::clip({.file_name = "h264-aac.mkv"}));
  add(60, "/done.mp4", good);
  // The stamp alone takes title 60 out of the candidates, although it has no cover.
  test::exec_ok(*db, "UPDATE movie SET probed_at = 1 WHERE id = 60");
  // Classified for playing before the worker came by: it still gets its cover.
  ASSERT_EQ(resolve_playability(db, 50, 0, "ffprobe").value_or("failed"), "remux");

  // The subscription comes before the pass so that the pass's message is waiting in it afterwards.
  auto events = app->bus().subscribe();
  CoverBackfillOptions options;
  // An hour is far longer than the pass, so no batch falls due on the way and the three covers are
  // announced together at the end.
  options.announce_every = milliseconds(3600 * 1000);
  testing::internal::CaptureStderr();
  run_cover_pass(*app, options);
  const std::string said = testing::internal::GetCapturedStderr();

  const std::string cover_dir = fs::absolute(data + "/cover").string();
  for (int64_t id : {10, 20, 50}) {
    const std::string cover = cover_dir + "/" + std::to_string(id) + ".jpg";
    EXPECT_EQ(column(id, "cover"), cover) << id;
    EXPECT_NE(column(id, "probed_at"), "NULL") << id;
    EXPECT_EQ(test::ffprobe_streams(cover, "codec_name"), "mjpeg") << id;
    // The clips are 180 lines high, so 720 shows that the scale filter ran and the picture was not
    // stored at its own size.
    EXPECT_EQ(test::ffprobe_streams(cover, "height"), "720") << id;
  }
  EXPECT_EQ(column(20, "container || ' ' || playability"), "mkv remux");  // probed from its first episode

  // Title 30 never gets past the probe, so its playability stays null. Title 40 is probed and
  // classified, then yields no picture. The first line is matched up to the colon because
  // ffprobe's own words follow it.
  struct Failed {
    int64_t id;
    std::string line;
    std::string playability;
  } failed[] = {
      {30, "cover backfill skipped movie 30: ffprobe failed for " + place + "/broken.mkv: ", "NULL"},
      {40, "cover backfill skipped movie 40: ffmpeg produced no cover for " + place + "/audio.mp4\n", "transcode"},
  };
  for (const auto& f : failed) {
    EXPECT_NE(said.find(f.line), std::string::npos) << f.line << "\nin:\n" << said;
    EXPECT_EQ(column(f.id, "cover"), "NULL") << f.id;
    // A failure is stamped like a success; the missing cover is what tells them apart.
    EXPECT_NE(column(f.id, "probed_at"), "NULL") << f.id;
    EXPECT_EQ(column(f.id, "playability"), f.playability) << f.id;
  }
  EXPECT_EQ(column(60, "cover"), "NULL");
  EXPECT_EQ(said.find("movie 60"), std::string::npos);

  // The failed titles 30 and 40 are stamped in the catalog but do not appear among the updated
  // ids.
  const std::string summary = R"({"added":[],"removed":[],"updated":[10,20,50]})";
  EXPECT_EQ(refresh_payloads(), std::vector<std::string>{summary});
  // The bus carries the same lists with a type in front. The Empty result after it proves that one
  // message was sent, not one for each title.
  auto msg = events.try_receive();
  ASSERT_EQ(msg.kind, BusMessage::Kind::Text);
  EXPECT_EQ(*msg.text, R"({"type":"refresh","added":[],"removed":[],"updated":[10,20,50]})");
  EXPECT_EQ(events.try_receive().kind, BusMessage::Kind::Empty);

  // A second pass finds nothing: the failures are not tried again, nothing is announced.
  testing::internal::CaptureStderr();
  // Silence on stderr is the check here: a retried failure would print its skip line again.
  run_cover_pass(*app, options);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(refresh_payloads().size(), 1u);
}

// A copy in progress has its index still to come: its failure is no fault of the file
// until it has stopped changing.
TEST_F(CoverPass, AFileStillBeingWrittenIsLeftACandidate) {
  // Runs three passes: a half-copied file fails without a stamp, the completed copy gets its
  // cover, and an old broken file is stamped.
  const std::string whole = test::clip({.file_name = "h264-aac.mp4"});
  const auto size = fs::file_size(whole);
  add(1, "/copying.mp4", "");
  {
    // The first half of an mp4 whose index lies at its end.
    std::ifstream in(whole, std::ios::binary);
    std::string head(size / 2, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // The file is deliberately not passed to age(): its fresh write time is what marks it as still
    // changing.
    test::write_file(place + "/copying.mp4", head);
  }
  testing::internal::CaptureStderr();
  run_cover_pass(*app, {});
  std::string said = testing::internal::GetCapturedStderr();
  // The failure is still reported, even though nothing about it is stored.
  EXPECT_NE(said.find("cover backfill skipped movie 1: "), std::string::npos) << said;
  // The coalesce is null just when both columns are, so one query shows that the title has neither
  // cover nor stamp.
  EXPECT_EQ(column(1, "coalesce(cover, probed_at)"), "NULL") << said;

  // Copied to its end: the next pass covers it.
  fs::copy_file(whole, place + "/copying.mp4", fs::copy_options::overwrite_existing);
  testing::internal::CaptureStderr();
  run_cover_pass(*app, {});
  said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(column(1, "cover"), fs::absolute(data + "/cover").string() + "/1.jpg") << said;
  EXPECT_NE(column(1, "probed_at"), "NULL");

  // A broken file that stopped changing is stamped as before.
  add(2, "/broken.mp4", "");
  test::write_file(place + "/broken.mp4", "not a video");
  // The content is as useless as that of the half copy; the hour-old write time makes the
  // difference.
  age("/broken.mp4");
  testing::internal::CaptureStderr();
  run_cover_pass(*app, {});
  said = testing::internal::GetCapturedStderr();
  EXPECT_NE(column(2, "probed_at"), "NULL") << said;
  EXPECT_EQ(column(2, "cover"), "NULL");
}

TEST_F(CoverPass, AnnouncesInBatchesWhileThePassRuns) {
  const std::string good = test::clip({.file_name = "h264-aac.mp4"});
  for (int64_t id : {1, 2, 3}) add(id, "/f" + std::to_string(id) + ".mp4", good);
  CoverBackfillOptions options;
  // With no interval to wait for, each finished cover is announced at once. Three titles give
  // three payloads in id order, with no empty one at the end.
  options.announce_every = milliseconds(0);  // every title is a batch of its own
  testing::internal::CaptureStderr();
  run_cover_pass(*app, options);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(refresh_payloads(), (std::vector<std::string>{R"({"added":[],"removed":[],"updated":[1]})",
                                                          R"({"added":[],"removed":[],"updated":[2]})",
                                                          R"({"added":[],"removed":[],"updated":[3]})"}));
}

// The title's row is deleted between ffmpeg's end and the moment the pass stores the cover. The
// pass has to notice that the row is gone, drop the file it made and stay quiet.
TEST_F(CoverPass, TitleRemovedWhileItsCoverIsMadeLeavesNoFileAndNoAnnouncement) {
  add(1, "/f.mp4", test::clip({.file_name = "h264-aac.mp4"}));
  // The real ffmpeg, then a pause until the test has removed the title, as a scan does
  // without waiting for the worker.
  const std::string tools = test::make_temp_dir("tools");
  // Two marker files keep both sides in step: the script creates `made` when the cover is written,
  // and the test creates `go` when the row is deleted.
  const std::string made = tools + "/made", go = tools + "/go";
  // The script finds the real ffmpeg through PATH and hands on its exit status, so the pass sees
  // an ordinary success. The wait is bounded: 1000 turns of 0.01 seconds, about 10 seconds, after
  // which it ends even if `go` never appears.
  test::write_file(tools + "/ffmpeg", "#!/bin/sh\nffmpeg \"$@\"; rc=$?\ntouch '" + made +
                                          "'\ni=0\nwhile [ ! -e '" + go + "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
                                          "exit $rc\n");
  fs::permissions(tools + "/ffmpeg", fs::perms(0755), fs::perm_options::replace);
  CoverBackfillOptions options;
  options.ffmpeg = [&] { return tools + "/ffmpeg"; };
  auto events = app->bus().subscribe();
  testing::internal::CaptureStderr();
  std::thread pass([&] { run_cover_pass(*app, options); });
  // The result is not asserted here, because leaving the test with `pass` still joinable would end
  // the process. The check on `made` after the join does that job.
  wait_until([&] { return fs::exists(made); }, milliseconds(10000), milliseconds(10));
  test::exec_ok(*db, "DELETE FROM movie WHERE id = 1");
  test::write_file(go, "");
  pass.join();
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fs::exists(made)) << said;
  EXPECT_FALSE(fs::exists(data + "/cover/1.jpg")) << "an orphaned cover file";
  EXPECT_TRUE(refresh_payloads().empty());
  EXPECT_EQ(events.try_receive().kind, BusMessage::Kind::Empty);
  // A title removed meanwhile is not a failure, so there must be no skip line for it.
  EXPECT_EQ(said.find("movie 1"), std::string::npos) << said;
}

// The worker's process ends while ffmpeg runs (quit, crash, kill): the probe is stored
// but the title is not stamped, so the next start covers it.
TEST_F(CoverPass, AnEndBeforeTheCoverExistsLeavesTheTitleForTheNextPass) {
  // The catalog gets a directory known to the test, so that the child process can open the same
  // file by its path. It replaces the one from SetUp, which is why the app and the place row are
  // made again.
  const std::string catalog_dir = test::make_temp_dir("cat");
  db = std::make_shared<Database>(test::open_fresh_catalog(catalog_dir));
  app = std::make_shared<test::RecordingApp>(db, data);
  test::exec_ok(*db, "INSERT INTO place (id, path) VALUES (1, '" + place + "')");
  const std::string good = test::clip({.file_name = "h264-aac.mp4"});
  add(1, "/f.mp4", good);
  add(2, "/g.mp4", good);
  const std::string tools = test::make_temp_dir("tools");
  const std::string started = tools + "/started", go = tools + "/go";
  // This ffmpeg writes no cover. It reports that it has started and then waits for `go`, at most
  // 6000 turns of 0.01 seconds, about a minute, so the worker can be killed in the middle of a
  // run.
  test::write_file(tools + "/ffmpeg", "#!/bin/sh\ntouch '" + started + "'\ni=0\nwhile [ ! -e '" + go +
                                          "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\nexit 1\n");
  fs::permissions(tools + "/ffmpeg", fs::perms(0755), fs::perm_options::replace);
  const pid_t worker = fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    // A process of its own with its own connection, as the application's.
    auto conn = open_catalog(catalog_dir + "/library.db");
    // The child leaves through _exit so that it does not run the exit handlers and destructors of
    // the test process it was copied from.
    if (!conn) _exit(2);
    test::RecordingApp child(std::make_shared<Database>(std::move(conn).value()), data);
    CoverBackfillOptions options;
    options.ffmpeg = [&] { return tools + "/ffmpeg"; };
    run_cover_pass(child, options);
    _exit(0);
  }
  // The outcome is kept and asserted later, since the worker must be killed and reaped first
  // whether or not ffmpeg started.
  const bool waiting = wait_until([&] { return fs::exists(started); }, milliseconds(90000), milliseconds(10));
  // SIGKILL cannot be caught, so the worker gets no chance to tidy up or to store anything more.
  kill(worker, SIGKILL);
  int status = 0;
  waitpid(worker, &status, 0);
  // The kill hits the worker alone. Its script may still be polling, and this file lets it finish
  // at once.
  test::write_file(go, "");
  ASSERT_TRUE(waiting) << "ffmpeg never started";
  // Joining a null to text gives null in SQL, so the missing stamp is turned into a word to keep
  // the container visible.
  EXPECT_EQ(column(1, "container || ' ' || coalesce(probed_at, 'unstamped')"), "mp4 unstamped") << "probe stored";
  // The worker was stopped on title 1, so title 2 has not been touched.
  EXPECT_EQ(column(2, "coalesce(cover, probed_at)"), "NULL");

  testing::internal::CaptureStderr();
  run_cover_pass(*app, {});
  const std::string said = testing::internal::GetCapturedStderr();
  for (int64_t id : {1, 2}) {
    EXPECT_EQ(column(id, "cover"), fs::absolute(data + "/cover").string() + "/" + std::to_string(id) + ".jpg") << said;
    EXPECT_NE(column(id, "probed_at"), "NULL") << id;
  }
}

// A cover disk that is full (or failing, or read-only) is no fault of the title: it stays
// a candidate and gets its cover once there is room.
TEST_F(CoverPass, AFullCoverDiskLeavesTheTitleACandidate) {
  // Mounting needs a namespace of its own. Just the Here case goes on to the checks below; Done
  // leaves with nothing more to do.
  switch (test::private_mount_namespace()) {
    case test::MountNamespace::Done: return;
    case test::MountNamespace::NotRoot: GTEST_SKIP() << "needs root for a mount namespace";
    case test::MountNamespace::Here: break;
  }
  add(1, "/f.mp4", test::clip({.file_name = "h264-aac.mp4"}));
  const std::string cover_dir = data + "/cover";
  fs::create_directories(cover_dir);
  // The small disk covers the cover directory alone. The clip lies elsewhere and stays readable,
  // so the write of the picture is what fails.
  auto disk = test::TestMount::tmpfs(cover_dir, "1m");
  ASSERT_TRUE(disk.mounted()) << strerror(errno);
  {
    FILE* filler = std::fopen((cover_dir + "/filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(65536, 'f');
    // A write may succeed into the stdio buffer alone, so the flush is needed to make a full disk
    // show. With 64 KiB blocks the 1 MiB disk is full after at most 16 of them.
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  testing::internal::CaptureStderr();
  run_cover_pass(*app, {});
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("cover backfill skipped movie 1: ffmpeg produced no cover for " + place + "/f.mp4\n"),
            std::string::npos)
      << said;
  // The message is the one a file without a picture gets, yet the title must keep its place among
  // the candidates.
  EXPECT_EQ(column(1, "coalesce(cover, probed_at)"), "NULL") << said;

  // Removing the filler is the one change between the passes, so the cover that follows is due to
  // the room it frees.
  fs::remove(cover_dir + "/filler");
  testing::internal::CaptureStderr();
  run_cover_pass(*app, {});
  said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(column(1, "cover"), fs::absolute(cover_dir).string() + "/1.jpg") << said;
  EXPECT_NE(column(1, "probed_at"), "NULL");
}

// ffmpeg times out because the share it reads from stopped answering: that is no fault
// of the file, which is tried again once the share answers.
TEST_F(CoverPass, ARunThatTimesOutOnAShareThatHangsLeavesTheTitleACandidate) {
  if (!test::TestFuse::available()) GTEST_SKIP() << "needs /dev/fuse";
  switch (test::private_mount_namespace()) {
    case test::MountNamespace::Done: return;
    case test::MountNamespace::NotRoot: GTEST_SKIP() << "needs root for a mount namespace";
    case test::MountNamespace::Here: break;
  }
  fs::create_directories(place + "/NAS");
  test::TestFuse share(place + "/NAS", true);
  ASSERT_TRUE(share.mounted()) << share.error();
  share.add("f.mp4", 4096);
  // The share serves the file, so the row is added without a clip.
  add(1, "/NAS/f.mp4", "");
  const std::string tools = test::make_temp_dir("tools"), started = tools + "/started";
  // The probe answers with a fixed length and does not read the share, so the pass reaches ffmpeg
  // without needing a real video.
  test::write_file(tools + "/ffprobe", "#!/bin/sh\necho '{\"format\":{\"duration\":\"10\"}}'\n");
  // exec puts sleep in the shell's place, so stopping the process on timeout leaves no sleep
  // behind. Its 30 seconds are far beyond the one-second limit set below.
  test::write_file(tools + "/ffmpeg", "#!/bin/sh\ntouch '" + started + "'\nexec sleep 30\n");
  for (const char* tool : {"/ffprobe", "/ffmpeg"})
    fs::permissions(tools + tool, fs::perms(0755), fs::perm_options::replace);
  CoverBackfillOptions options;
  options.ffprobe = [&] { return tools + "/ffprobe"; };
  options.ffmpeg = [&] { return tools + "/ffmpeg"; };
  options.ffmpeg_timeout = std::chrono::seconds(1);
  testing::internal::CaptureStderr();
  std::thread pass([&] { run_cover_pass(*app, options); });
  wait_until([&] { return fs::exists(started); }, milliseconds(20000), milliseconds(10));
  // The share hangs only after ffmpeg has started, so the steps before that run on a share that
  // answers. The polling every 10 ms leaves most of the one-second timeout for this switch.
  share.set_mode(test::TestFuse::Mode::Hang);
  pass.join();
  // The share is set answering again before the checks, as a failed ASSERT would leave the test
  // here.
  share.set_mode(test::TestFuse::Mode::Normal);
  std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fs::exists(started)) << said;
  EXPECT_EQ(column(1, "probed_at"), "NULL") << said;

  // The share answers, and ffmpeg still times out: the file's own trouble.
  testing::internal::CaptureStderr();
  // Same tools and same timeout as before; the share's state is the only difference, so it alone
  // decides whether the title is stamped.
  run_cover_pass(*app, options);
  said = testing::internal::GetCapturedStderr();
  EXPECT_NE(column(1, "probed_at"), "NULL") << said;
}

TEST_F(CoverPass, AbortsWithoutADataDirectory) {
  add(1, "/f.mp4", test::clip({.file_name = "h264-aac.mp4"}));
  test::RecordingApp homeless(db, "");
  testing::internal::CaptureStderr();
  run_cover_pass(homeless, {});
  // The exact match also shows that no title got as far as a skip line of its own.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "cover backfill aborted: resolve app_data_dir\n");
  EXPECT_EQ(column(1, "cover || probed_at"), "NULL");
}

// An application whose data-directory lookup marks the start of each pass; the first
// lookup can be made to throw, as a failing pass would.
class PassClock : public AppHandle {
 public:
  PassClock(DbHandle db, std::string dir, bool throw_first) : db_(std::move(db)), dir_(std::move(dir)), throw_(throw_first) {}
  // Events are dropped, so tests with this app watch starts() or the catalog instead.
  Status emit(std::string_view, std::string_view) override { return {}; }
  // Runs on the worker's thread while the test polls starts(). The time is stored before a
  // possible throw, so a failing pass is counted too.
  Result<std::filesystem::path> app_data_dir() override {
    {
      std::lock_guard lock(mu_);
      starts_.push_back(std::chrono::steady_clock::now());
    }
    // The exchange clears the flag as it reads it, so one lookup throws and later ones succeed.
    if (throw_.exchange(false)) throw std::runtime_error("pass failed");
    return std::filesystem::path(dir_);
  }
  DbHandle db() const override { return db_; }
  SseBus bus() const override { return bus_; }
  // Returns a copy made under the lock, so a caller can index it while the worker adds to the
  // original.
  std::vector<std::chrono::steady_clock::time_point> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  DbHandle db_;
  std::string dir_;
  std::atomic<bool> throw_;
  SseBus bus_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> starts_;
};

// A cover is one ffprobe and one ffmpeg run: seconds on a loaded machine. The bound
// only keeps a broken worker from hanging the test.
constexpr milliseconds kCoverWait{90000};

// Triggers go out at about 0, 200 and 400 ms. Each one restarts the wait, so the single pass
// begins no sooner than 500 ms after the last, at about 900 ms.
TEST_F(CoverPass, BurstOfTriggersGivesOnePassAfterTheLast) {
  auto clock = std::make_shared<PassClock>(db, data, false);
  auto triggers = std::make_shared<CoverTriggers>();
  std::thread worker([triggers] { run_cover_backfill(triggers); });
  std::chrono::steady_clock::time_point last;
  for (int i = 0; i < 3; ++i) {
    if (i) std::this_thread::sleep_for(milliseconds(200));
    // Taken before the send, so a delay between the two lines can lengthen the measured gap but
    // not shorten it.
    last = std::chrono::steady_clock::now();
    ASSERT_TRUE(triggers->send(clock));
  }
  ASSERT_TRUE(wait_until([&] { return !clock->starts().empty(); }, milliseconds(3000)));
  // Leaves time for a surplus pass to show itself before the starts are counted.
  std::this_thread::sleep_for(milliseconds(700));
  auto starts = clock->starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_GE(starts[0] - last, milliseconds(500));

  triggers->close();
  worker.join();  // a closed channel ends the worker
  EXPECT_FALSE(triggers->send(clock));
}

// The first pass throws out of the data directory lookup. The worker has to catch that and still
// serve the next trigger, which produces the cover.
TEST_F(CoverPass, AFailedPassLeavesTheWorkerRunning) {
  add(1, "/f.mp4", test::clip({.file_name = "h264-aac.mp4"}));
  auto clock = std::make_shared<PassClock>(db, data, true);
  auto triggers = std::make_shared<CoverTriggers>();
  CoverBackfillOptions options;
  options.debounce = milliseconds(10);
  testing::internal::CaptureStderr();
  std::thread worker([triggers, options] { run_cover_backfill(triggers, options); });
  ASSERT_TRUE(triggers->send(clock));
  // The second trigger must wait until the first pass has begun; sent earlier, it could be folded
  // into the same debounce, and no pass would follow the failed one.
  ASSERT_TRUE(wait_until([&] { return clock->starts().size() == 1; }, milliseconds(3000)));
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(triggers->send(clock));
  // Kept in a variable so that the worker is stopped and joined, and its output collected, before
  // the check.
  const bool covered = wait_until([&] { return column(1, "cover") != "NULL"; }, kCoverWait);
  triggers->close();
  worker.join();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(covered) << said;
  EXPECT_NE(said.find("cover backfill panicked; scheduler remains available\n"), std::string::npos) << said;
}

TEST_F(CoverPass, ProcessSchedulerRunsPassesForItsTriggers) {
  add(1, "/f.mp4", test::clip({.file_name = "h264-aac.mp4"}));
  CoverTriggers& scheduler = start_cover_backfill();
  // A second call returns the same channel, so the process has one scheduler however often it is
  // started.
  EXPECT_EQ(&scheduler, &start_cover_backfill());
  ASSERT_TRUE(scheduler.send(app));
  EXPECT_TRUE(wait_until([&] { return column(1, "cover") != "NULL"; }, kCoverWait));
  // The announcement ends the pass.
  EXPECT_TRUE(wait_until([&] { return refresh_payloads().size() == 1; }, kCoverWait));
}

// A run that ended in the middle of a pass leaves titles without cover and stamp: the
// next start sends the worker one trigger for them, and a catalog with none sends nothing.
TEST_F(CoverPass, AStartResumesAPassLeftUnfinished) {
  const std::string good = test::clip({.file_name = "h264-aac.mp4"});
  add(1, "/done.mp4", good);
  // The path lies outside the data directory, so the last check of this test can tell an untouched
  // cover from a remade one.
  test::exec_ok(*db, "UPDATE movie SET cover = '/elsewhere/1.jpg', probed_at = 1 WHERE id = 1");
  int sent = 0;
  // The comma expression counts the call and then reports a successful send.
  auto counting = [&](AppHandlePtr) { return ++sent, true; };
  // With nothing pending the result is still true: having nothing to send is not a failure.
  EXPECT_TRUE(wake_cover_backfill_if_pending(app, counting));
  EXPECT_EQ(sent, 0) << "every title has its cover";

  add(2, "/left.mp4", good);
  add(3, "/also left.mp4", good);
  EXPECT_TRUE(wake_cover_backfill_if_pending(app, counting));
  // Two titles are waiting, but one trigger is enough, since a pass works through the candidates
  // itself.
  EXPECT_EQ(sent, 1);
  // A refused send is handed back to the caller as false.
  EXPECT_FALSE(wake_cover_backfill_if_pending(app, [](AppHandlePtr) { return false; })) << "a closed scheduler";

  // The process's own worker, with no refresh anywhere.
  ASSERT_TRUE(wake_cover_backfill_if_pending(app));
  for (int64_t id : {2, 3})
    EXPECT_TRUE(wait_until([&] { return column(id, "cover") != "NULL"; }, kCoverWait)) << id;
  EXPECT_TRUE(wait_until([&] { return !refresh_payloads().empty(); }, kCoverWait));
  EXPECT_EQ(column(1, "cover"), "/elsewhere/1.jpg");
}

}  // namespace
}  // namespace vm
