// HLS sessions with real ffmpeg on generated clips; stand-in scripts only for failures
// that real ffmpeg cannot be made to show on demand.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "clips.h"
#include "core/text.h"
#include "media/hls_command.h"
#include "media/hls_sessions.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::wait_until;

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

std::set<std::string> ids_of(const HlsManager& m) {
  auto v = m.session_ids();
  return {v.begin(), v.end()};
}

mode_t mode_of(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string fake_tool(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  test::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
  return path;
}

HlsRequest request(const std::string& source, int64_t movie, double start = 0, bool transcode = false,
                   const std::string& ffmpeg = "ffmpeg") {
  HlsRequest r;
  r.source = source;
  r.ffmpeg = ffmpeg;
  r.movie_id = movie;
  r.start_secs = start;
  r.transcode = transcode;
  return r;
}

// Waits until ffmpeg has written the whole stream (the event playlist is closed).
void wait_for_end_of_stream(const std::string& dir) {
  ASSERT_TRUE(wait_until([&] { return test::read_file(dir + "/master.m3u8").find("#EXT-X-ENDLIST") != std::string::npos; },
                         milliseconds(20000)))
      << test::read_file(dir + "/ffmpeg.log");
}

// Every thread of the process on `mask`. Children are forked by a thread of their own
// (core/subprocess), so holding one thread would leave ffmpeg free.
bool set_process_affinity(const cpu_set_t& mask) {
  bool ok = true;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    auto tid = parse_i64(e.path().filename().string());
    // A thread that ended meanwhile needs nothing.
    if (!tid || (::sched_setaffinity(static_cast<pid_t>(*tid), sizeof mask, &mask) != 0 && errno != ESRCH)) ok = false;
  }
  return ok && !ec;
}

// Holds the process, and so every ffmpeg and ffprobe it starts, on two of the CPUs it may
// use: what a two-core computer gives a transcode.
class OnTwoCores {
 public:
  OnTwoCores() {
    CPU_ZERO(&saved_);
    ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0; ok_ && cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) CPU_SET(cpu, &two);
    ok_ = ok_ && CPU_COUNT(&two) == 2 && set_process_affinity(two);
  }
  ~OnTwoCores() { set_process_affinity(saved_); }
  OnTwoCores(const OnTwoCores&) = delete;
  OnTwoCores& operator=(const OnTwoCores&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

class HlsFfmpeg : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "needs ffmpeg and ffprobe";
    tools = test::make_temp_dir("tools");
    config.janitor_period = milliseconds(3600 * 1000);  // only the janitor tests look
    config.render_node = "/nonexistent/renderD128";
    // The first playlist is what these tests read, not how soon it comes: a loaded
    // machine can take longer than the app's own wait to start ffmpeg.
    config.playlist_wait = milliseconds(30000);
  }
  std::string tools;
  HlsConfig config;
};

TEST_F(HlsFfmpeg, RemuxOfSubtitledMkvEndToEnd) {
  const std::string clip = test::clip({.file_name = "movie.mkv", .subtitles = true, .seconds = 3});
  HlsManager m(config);
  auto started = m.start(request(clip, 7));
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_EQ(started->session_id.substr(0, 2), "7-");
  EXPECT_EQ(started->session_id.substr(started->session_id.size() - 2), "-0");
  EXPECT_EQ(started->playlist_url, "/stream/" + started->session_id + "/master.m3u8");

  const std::string root = hls_root_dir();
  auto paths = m.touch(started->session_id);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->dir, root + "/" + started->session_id);
  EXPECT_EQ(paths->canonical_dir, fs::canonical(paths->dir).string());
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(paths->dir), 0700u);
  EXPECT_FALSE(m.touch("7-0-99").has_value());

  wait_for_end_of_stream(paths->dir);
  const std::string playlist = paths->dir + "/master.m3u8";
  EXPECT_NEAR(parse_f64(test::ffprobe_duration(playlist)).value_or(-1), 3.0, 0.3);
  // The subtitle track is left out; video and audio are copied.
  EXPECT_EQ(test::ffprobe_streams(playlist, "codec_type"), "video audio");
  EXPECT_EQ(test::ffprobe_streams(playlist, "codec_name"), "h264 aac");
  for (const char* f : {"init.mp4", "seg_00000.m4s", "ffmpeg.log"}) EXPECT_TRUE(fs::exists(paths->dir + "/" + f)) << f;
}

TEST_F(HlsFfmpeg, RemuxOfMpegTsWithAdtsAudio) {
  const std::string clip = test::clip({.file_name = "broadcast.ts"});
  HlsManager m(config);
  auto started = m.start(request(clip, 3));
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto paths = m.touch(started->session_id);
  ASSERT_TRUE(paths.has_value());
  wait_for_end_of_stream(paths->dir);
  EXPECT_NEAR(parse_f64(test::ffprobe_duration(paths->dir + "/master.m3u8")).value_or(-1), 2.0, 0.3);
  EXPECT_EQ(test::ffprobe_streams(paths->dir + "/master.m3u8", "codec_name"), "h264 aac");
}

TEST_F(HlsFfmpeg, TranscodeWithTheSoftwareEncoder) {
  const std::string clip = test::clip({.file_name = "hevc.mkv", .video = "libx265", .audio = "ac3"});
  HlsManager m(config);
  auto started = m.start(request(clip, 4, 0, true));
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto paths = m.touch(started->session_id);
  ASSERT_TRUE(paths.has_value());
  wait_for_end_of_stream(paths->dir);
  const std::string playlist = paths->dir + "/master.m3u8";
  EXPECT_EQ(test::ffprobe_streams(playlist, "codec_name"), "h264 aac");
  EXPECT_NEAR(parse_f64(test::ffprobe_duration(playlist)).value_or(-1), 2.0, 0.3);
}

// HEVC taller than 1080 lines, as phones and televisions are sent it: scaled to 1080 with
// the aspect kept and an even width, its first segment ready within the app's own wait on
// two cores.
TEST_F(HlsFfmpeg, TallHevcConvertsTo1080WithinTheWaitOnTwoCores) {
  struct Case {
    const char* size;
    const char* width;  // of the 1080 lines
  } cases[] = {
      {"3840x2160", "1920"},
      {"1002x1350", "802"},  // 801.6 rounds to an even 802
  };
  config.playlist_wait = HlsConfig{}.playlist_wait;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // More than one 4 s segment, so that the first playlist waits for a whole one.
    const std::string clip =
        test::clip({.file_name = "tall.mkv", .video = "libx265", .seconds = 5, .size = c.size});
    HlsManager m(config);
    OnTwoCores pinned;
    ASSERT_TRUE(pinned.ok()) << "cannot pin to two CPUs";
    const auto begin = std::chrono::steady_clock::now();
    auto started = m.start(request(clip, 4, 0, true));
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin);
    ASSERT_TRUE(started.ok()) << started.error().kind_name() << " " << started.error().text() << " after "
                              << took.count() << " ms";
    RecordProperty(std::string("first_playlist_ms_") + c.size, static_cast<int>(took.count()));
    auto paths = m.touch(started->session_id);
    ASSERT_TRUE(paths.has_value());
    wait_for_end_of_stream(paths->dir);
    const std::string playlist = paths->dir + "/master.m3u8";
    EXPECT_EQ(test::ffprobe_streams(playlist, "codec_name"), "h264 aac");
    EXPECT_EQ(test::ffprobe_streams(playlist, "height"), "1080 ?");
    EXPECT_EQ(test::ffprobe_streams(playlist, "width"), std::string(c.width) + " ?");
  }
}

TEST_F(HlsFfmpeg, FailedTranscodeSaysWhy) {
  const std::string clip = test::clip({.file_name = "a.mkv"});
  std::string text;
  for (int i = 0; i < 200; ++i) text += "not a video at all\n";
  const std::string corrupt = tools + "/corrupt.mkv";
  test::write_file(corrupt, text);
  // Stand-ins answer the encoder listing at once, as ffmpeg does.
  const std::string listing = "[ \"$2\" = -encoders ] && exit 0\n";
  const std::string settings =
      "echo '[libx264 @ 0x55d0c2a0] [info] 264 - core 164 r3095 - H.264/MPEG-4 AVC codec - options: cabac=1 ref=1' >&2\n";
  struct Case {
    const char* name;
    std::string ffmpeg, source;
    HlsError expected;
  } cases[] = {
      {"unreadable input", "ffmpeg", corrupt,
       HlsError::spawn("ffmpeg could not convert this title: " + corrupt + ": Invalid data found when processing input")},
      {"still converting when the wait ends: too slow, not failed",
       fake_tool(tools, "slow", listing + settings + "exec sleep 30\n"), clip, HlsError::timeout()},
      {"ended without an error line: its log",
       fake_tool(tools, "quiet", listing + settings + "exit 1\n"), clip,
       HlsError::spawn("no HLS playlist after 2.500s; ffmpeg said: [libx264 @ 0x55d0c2a0] [info] 264 - core 164 r3095 - "
                       "H.264/MPEG-4 AVC codec - options: cabac=1 ref=1")},
  };
  // Long enough for a loaded machine to run ffmpeg to its failure.
  config.playlist_wait = milliseconds(2500);
  for (const auto& c : cases) {
    HlsManager m(config);
    auto r = m.start(request(c.source, 2, 0, true, c.ffmpeg));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().kind_name() << " " << r.error().message;
    EXPECT_TRUE(m.session_ids().empty()) << c.name;
    EXPECT_TRUE(entries(hls_root_dir()).empty()) << c.name;
  }
}

TEST_F(HlsFfmpeg, AudioOnlyTitlesStreamInBothModes) {
  const std::string clip = test::clip({.file_name = "audio-only.mp4", .video = ""});
  for (bool transcode : {false, true}) {
    SCOPED_TRACE(transcode ? "transcode" : "remux");
    HlsManager m(config);
    auto started = m.start(request(clip, 5, 0, transcode));
    ASSERT_TRUE(started.ok()) << started.error().text();
    auto paths = m.touch(started->session_id);
    ASSERT_TRUE(paths.has_value());
    wait_for_end_of_stream(paths->dir);
    const std::string playlist = paths->dir + "/master.m3u8";
    EXPECT_EQ(test::ffprobe_streams(playlist, "codec_type"), "audio");
    EXPECT_NEAR(parse_f64(test::ffprobe_duration(playlist)).value_or(-1), 2.0, 0.3);
  }
}

TEST_F(HlsFfmpeg, ReusedRemuxOfMpegTsRunsNoSecondProbe) {
  const std::string clip = test::clip({.file_name = "broadcast.ts"});
  const std::string calls = tools + "/probes";
  // The real ffprobe, counting its runs.
  config.ffprobe = fake_tool(tools, "ffprobe", "echo run >> '" + calls + "'\nexec ffprobe \"$@\"\n");
  HlsManager m(config);
  auto first = m.start(request(clip, 3));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(test::read_file(calls), "run\n");
  auto again = m.start(request(clip, 3, 0.5));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->session_id, first->session_id);
  EXPECT_EQ(test::read_file(calls), "run\n") << "the reused start probed the file again";
  // A start the session cannot serve still probes.
  auto other = m.start(request(clip, 3, 1.5));
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_NE(other->session_id, first->session_id);
  // Its codec, and the key frame its stream copy begins at.
  EXPECT_EQ(test::read_file(calls), "run\nrun\nrun\n");
}

TEST_F(HlsFfmpeg, ListedVaapiWithAnOpenableNodeIsUsedWithoutFallback) {
  if (!probe_encoders("ffmpeg").contains("h264_vaapi")) GTEST_SKIP() << "this ffmpeg has no h264_vaapi";
  const std::string clip = test::clip({.file_name = "a.mkv"});
  config.render_node = "/dev/null";  // opens, but is no GPU
  // Long enough for a loaded machine to start ffmpeg and let it fail.
  config.playlist_wait = milliseconds(3000);
  HlsManager m(config);
  auto started = m.start(request(clip, 5, 0, true));
  ASSERT_FALSE(started.ok());
  ASSERT_EQ(started.error().kind, HlsError::Kind::Spawn);
  const std::string prefix = "ffmpeg could not convert this title: ";
  EXPECT_EQ(started.error().message.substr(0, prefix.size()), prefix);
  EXPECT_NE(started.error().message.find("vaapi_device"), std::string::npos) << started.error().message;
  EXPECT_TRUE(m.session_ids().empty());
  EXPECT_TRUE(entries(hls_root_dir()).empty());
}

TEST_F(HlsFfmpeg, ReuseEvictionAndBusy) {
  const std::string a = test::clip({.file_name = "a.mkv", .seconds = 3});
  const std::string b = test::clip({.file_name = "b.mkv", .seconds = 3});
  const std::string c = test::clip({.file_name = "c.mkv", .seconds = 3});
  enum Outcome { New, Reuse, Busy };
  struct Step {
    const char* what;
    std::string source;
    int64_t movie;
    double start;
    Outcome outcome;
    int reuse_of;            // step index, for Reuse
    std::vector<int> live;   // steps whose sessions are in the table afterwards
  } steps[] = {
      {"first start", a, 1, 0, New, -1, {0}},
      {"same title 0.5 s later: reused", a, 1, 0.5, Reuse, 0, {0}},
      {"a seek: a second session, the first superseded", a, 1, 2, New, -1, {0, 2}},
      {"another title evicts the superseded idle one", b, 2, 0, New, -1, {2, 3}},
      {"a third title, both in use: busy", c, 3, 0, Busy, -1, {2, 3}},
      {"a seek in a full table evicts the same title", b, 2, 1.5, New, -1, {2, 5}},
      {"within 0.75 s of the new position: reused", b, 2, 1.9, Reuse, 5, {2, 5}},
  };
  // Starts may take long on a loaded machine: none of these sessions may count as unused.
  config.unused_limit = std::chrono::hours(1);
  HlsManager m(config);
  std::vector<std::string> ids(std::size(steps));
  std::vector<double> starts(std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    auto r = m.start(request(s.source, s.movie, s.start));
    switch (s.outcome) {
      case New:
        ASSERT_TRUE(r.ok()) << s.what << ": " << r.error().text();
        for (size_t j = 0; j < i; ++j) EXPECT_NE(r->session_id, ids[j]) << s.what;
        // A remux begins at the key frame at or before its start (the clips have one a second).
        EXPECT_LE(r->start_secs, s.start) << s.what;
        EXPECT_GT(r->start_secs, s.start - 1.0) << s.what;
        starts[i] = r->start_secs;
        ids[i] = r->session_id;
        break;
      case Reuse:
        ASSERT_TRUE(r.ok()) << s.what << ": " << r.error().text();
        EXPECT_EQ(r->session_id, ids[s.reuse_of]) << s.what;
        // The stream begins where the reused session's does, not where this one asked.
        EXPECT_EQ(r->start_secs, starts[s.reuse_of]) << s.what;
        ids[i] = r->session_id;
        break;
      case Busy:
        ASSERT_FALSE(r.ok()) << s.what;
        EXPECT_EQ(r.error().kind, HlsError::Kind::Busy) << s.what;
        break;
    }
    std::set<std::string> live;
    for (int k : s.live) live.insert(ids[k]);
    EXPECT_EQ(ids_of(m), live) << s.what;
    EXPECT_EQ(entries(hls_root_dir()), live) << s.what;  // evicted directories are gone
  }
}

// A stream made from 2.5 s of a 5 s clip with a key frame every second begins at the
// key frame before (a remux) or at 2.5 (a transcode) and, once written, lists the rest.
TEST_F(HlsFfmpeg, SpanOfAStreamMadeFromAnOffset) {
  const std::string a = test::clip({.file_name = "span.mkv", .seconds = 5});
  HlsManager m(config);
  EXPECT_FALSE(m.span("no-such-session"));
  for (bool transcode : {false, true}) {
    SCOPED_TRACE(transcode ? "transcode" : "remux");
    auto r = m.start(request(a, transcode ? 2 : 1, 2.5, transcode));
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (transcode) EXPECT_EQ(r->start_secs, 2.5);
    else EXPECT_NEAR(r->start_secs, 2.0, 0.05);
    wait_for_end_of_stream(m.root() + "/" + r->session_id);
    auto span = m.span(r->session_id);
    ASSERT_TRUE(span);
    EXPECT_EQ(span->start_secs, r->start_secs);
    EXPECT_TRUE(span->ended);
    // What it lists ends where the clip does.
    EXPECT_NEAR(span->start_secs + span->listed_secs, 5.0, 0.2);
  }
}

// A phone that opens titles one after another leaves a session behind at each: the third
// title takes the place of the one nobody fetches from any more, not of the one played.
TEST_F(HlsFfmpeg, AThirdTitleEvictsTheSessionNobodyFetchesFrom) {
  const std::string a = test::clip({.file_name = "a.mkv"});
  const std::string b = test::clip({.file_name = "b.mkv"});
  const std::string c = test::clip({.file_name = "c.mkv"});
  config.unused_limit = milliseconds(5000);
  HlsManager m(config);
  auto left = m.start(request(a, 1));
  ASSERT_TRUE(left.ok()) << left.error().text();
  auto played = m.start(request(b, 2));
  ASSERT_TRUE(played.ok()) << played.error().text();
  // The played session is fetched from all along; the left one is not.
  const auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - since < config.unused_limit + milliseconds(300)) {
    ASSERT_TRUE(m.touch(played->session_id).has_value());
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(m.touch(played->session_id).has_value());
  auto third = m.start(request(c, 3));
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(ids_of(m), (std::set<std::string>{played->session_id, third->session_id}));
  EXPECT_FALSE(fs::exists(hls_root_dir() + "/" + left->session_id));
}

TEST_F(HlsFfmpeg, ConcurrentIdenticalStartsShareOneSession) {
  const std::string clip = test::clip({.file_name = "a.mkv"});
  HlsManager m(config);
  std::string first, second;
  std::thread t([&] {
    auto r = m.start(request(clip, 9));
    if (r.ok()) first = r->session_id;
  });
  auto r = m.start(request(clip, 9, 0.1));
  t.join();
  ASSERT_TRUE(r.ok()) << r.error().text();
  second = r->session_id;
  EXPECT_EQ(first, second);
  EXPECT_EQ(m.session_ids().size(), 1u);
}

TEST_F(HlsFfmpeg, JanitorRemovesIdleSessionsButNotUsedOnes) {
  const std::string clip = test::clip({.file_name = "a.mkv"});
  config.janitor_period = milliseconds(100);
  // Well above a loaded machine's start time: the janitor also sees a session that
  // still waits for its playlist (ffmpeg took over 8 s to write one at a load of 40).
  config.idle_limit = milliseconds(10000);
  HlsManager m(config);
  auto started = m.start(request(clip, 1));
  ASSERT_TRUE(started.ok()) << started.error().text();
  const std::string id = started->session_id;
  const std::string dir = hls_root_dir() + "/" + id;
  // Fetched from every 100 ms for well over the idle limit: kept.
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < config.idle_limit + milliseconds(2000)) {
    ASSERT_TRUE(m.touch(id).has_value()) << "removed while in use, after "
                                         << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin).count() << " ms";
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(wait_until([&] { return m.session_ids().empty(); }, config.idle_limit + milliseconds(10000)));
  // Stopped after it left the table, outside the lock.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dir); }, milliseconds(2000)));
}

TEST_F(HlsFfmpeg, JanitorRemovesSessionsOverSixGiB) {
  const std::string clip = test::clip({.file_name = "a.mkv"});
  config.janitor_period = milliseconds(100);
  HlsManager m(config);
  auto started = m.start(request(clip, 1));
  ASSERT_TRUE(started.ok()) << started.error().text();
  const std::string dir = hls_root_dir() + "/" + started->session_id;
  wait_for_end_of_stream(dir);
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(m.session_ids().size(), 1u);
  // A sparse file takes no disk space but counts with its length.
  fs::resize_file(dir + "/seg_00000.m4s", kSessionSizeLimit + 1);
  EXPECT_TRUE(wait_until([&] { return m.session_ids().empty(); }, milliseconds(3000)));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dir); }, milliseconds(2000)));
}

TEST_F(HlsFfmpeg, StandInsForFailures) {
  const std::string clip = test::clip({.file_name = "a.mkv"});
  const std::string pid_file = tools + "/pid";
  const std::string long_log = std::string(3000, 'x') + "\nUnrecognized option 'hls_fmp4_init_filename'.\n";
  struct Case {
    const char* name;
    std::string ffmpeg;
    HlsError expected;
  } cases[] = {
      {"writes nothing and never ends",
       fake_tool(tools, "silent", "echo $$ > " + pid_file + "\nexec sleep 30\n"), HlsError::timeout()},
      {"fails at once, saying why",
       fake_tool(tools, "failing", "head -c 3000 /dev/zero | tr '\\0' x >&2\n"
                                   "printf '\\nUnrecognized option %s.\\n' \"'hls_fmp4_init_filename'\" >&2\nexit 1\n"),
       HlsError::spawn("no HLS playlist after 2.500s; ffmpeg said: " + long_log.substr(long_log.size() - 2048, 2047))},
      {"cannot be started", tools + "/missing", HlsError::spawn("spawn " + tools + "/missing: No such file or directory")},
  };
  // Long enough for a loaded machine to run the stand-in to its end.
  config.playlist_wait = milliseconds(2500);
  for (const auto& c : cases) {
    HlsManager m(config);
    fs::remove(pid_file);
    auto r = m.start(request(clip, 2, 0, false, c.ffmpeg));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().kind_name() << " " << r.error().message;
    EXPECT_TRUE(m.session_ids().empty()) << c.name;
    EXPECT_TRUE(entries(hls_root_dir()).empty()) << c.name;
    if (fs::exists(pid_file)) {
      auto pid = parse_i64(test::read_file(pid_file).substr(0, test::read_file(pid_file).find('\n')));
      ASSERT_TRUE(pid.has_value());
      EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1) << c.name << ": the stand-in still runs";
      EXPECT_EQ(errno, ESRCH);
    }
  }
}

TEST_F(HlsFfmpeg, ExitStopsEverythingAndRefusesLaterStarts) {
  const std::string clip = test::clip({.file_name = "a.mkv", .seconds = 3});
  auto started = start_hls_session(request(clip, 1));
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(touch_session(started->session_id).has_value());
  const std::string root = hls_root_dir();
  ASSERT_TRUE(fs::exists(root));

  stop_all_hls_sessions();
  EXPECT_FALSE(touch_session(started->session_id).has_value());
  EXPECT_FALSE(fs::exists(root));

  auto late = start_hls_session(request(clip, 2));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, HlsError::Kind::Spawn);
  EXPECT_FALSE(fs::exists(root)) << "a refused start created the root again";
}

}  // namespace
}  // namespace vm
