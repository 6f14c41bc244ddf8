// The session table's rules on hand-made tables: reuse, eviction, expiry.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "media/hls_sessions.h"
#include "support/test_env.h"

namespace vm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks the session table's rules on small hand-made inputs, then times one eviction in a running
// manager. Table cases pass from Row literals through table_of into find_reusable or
// choose_victim, while expiry, path, playlist and log cases hand their function plain values or
// files in a temporary directory. The rules that depend on time receive it as an argument, counted
// from t0, so no case has to wait and only differences between instants matter. The last test
// alone starts sessions through HlsManager, with a shell script in the place of ffmpeg, and needs
// its threads joined before it reads what they measured.
const HlsClock::time_point t0 = HlsClock::now();

struct Row {
  const char* id;
  int64_t movie;
  const char* source;
  bool transcode;
  double start;
  int used;                        // last_used, seconds after t0
  std::optional<int> superseded;   // superseded_at, seconds after t0
};

// Session fields that Row does not carry, dir among them, keep their defaults, so these tables
// suit only rules that look at no files.
HlsSessionTable table_of(std::initializer_list<Row> rows) {
  HlsSessionTable t;
  for (const auto& r : rows) {
    HlsSession s;
    s.movie_id = r.movie;
    s.source = r.source;
    s.transcode = r.transcode;
    s.start_secs = r.start;
    s.last_used = t0 + seconds(r.used);
    // An empty superseded leaves superseded_at unset. This differs from 0, which would mean
    // superseded at t0.
    if (r.superseded) s.superseded_at = t0 + seconds(*r.superseded);
    t.emplace(r.id, std::move(s));
  }
  return t;
}

// Leaves the program to run at its default, which is enough for the pure table rules; a caller
// that really starts a session must set r.ffmpeg itself.
HlsRequest request(int64_t movie, const char* source, bool transcode, double start) {
  HlsRequest r;
  r.movie_id = movie;
  r.source = source;
  r.transcode = transcode;
  r.start_secs = start;
  return r;
}

// The start window is open at both ends: 10.7499 and 9.26 lie less than 0.75 from 10 and reuse the
// session, while 10.75 does not. Both 10 and 10.75 are exact in binary, so that case really tests
// the boundary. NaN compares false with everything, so the rule has to ask whether the distance is
// below the window; asking whether it is outside would let NaN through.
TEST(HlsTable, Reuse) {
  struct Case {
    const char* name;
    HlsRequest req;
    std::optional<std::string> reused;
  } cases[] = {
      {"same start", request(1, "/m/a.mkv", false, 10), "a"},
      {"within the window", request(1, "/m/a.mkv", false, 10.7499), "a"},
      {"below, within the window", request(1, "/m/a.mkv", false, 9.26), "a"},
      {"exactly 0.75 apart", request(1, "/m/a.mkv", false, 10.75), std::nullopt},
      {"other mode", request(1, "/m/a.mkv", true, 10), std::nullopt},
      {"other movie", request(2, "/m/a.mkv", false, 10), std::nullopt},
      {"other source", request(1, "/m/b.mkv", false, 10), std::nullopt},
      {"doubled and trailing separators", request(1, "/m//a.mkv/", false, 10), "a"},
      {"NaN start", request(1, "/m/a.mkv", false, std::nan("")), std::nullopt},
  };
  // Session b shares its mode with the "other mode" request but neither movie nor source, so
  // matching on the mode alone would show up as a wrong reuse.
  auto t = table_of({{"a", 1, "/m/a.mkv", false, 10, 0, {}}, {"b", 3, "/m/c.mkv", true, 0, 0, {}}});
  for (const auto& c : cases) {
    // A null result means nothing can be reused. Turning the pointer into an optional lets null
    // and a wrong id fail through the same comparison.
    const std::string* got = find_reusable(t, c.req);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.reused) << c.name;
  }
}

// The cases fix an order of preference: first a session of the same title and mode, then a
// superseded one not used since, then one unused for the limit, otherwise busy. Within the first
// and third groups the least recently used goes. With x used at 7 and superseded at 8, and y used
// at 3, a seek in their title takes y, because superseding plays no part among sessions of the
// same title.
TEST(HlsTable, EvictionVictims) {
  struct Case {
    const char* name;
    HlsSessionTable table;
    HlsRequest req;
    std::optional<std::string> victim;  // none: Busy
    // At 10 even a session last used at 0 has been idle for less than 15 s, so cases that keep
    // this default test the first two rules alone. Cases at 20 bring in the idle rule: last use at
    // 5 is exactly 15 s ago and qualifies, at 6 it is 14 s and does not.
    int now = 10;                       // seconds after t0
  } cases[] = {
      {"two other titles in use: busy",
       table_of({{"x", 1, "/m/1.mkv", false, 0, 5, {}}, {"y", 2, "/m/2.mkv", false, 0, 1, {}}}),
       request(3, "/m/3.mkv", false, 0), std::nullopt},
      {"a seek evicts the same title before an older other one",
       table_of({{"x", 1, "/m/1.mkv", false, 0, 5, {}}, {"y", 2, "/m/2.mkv", false, 0, 1, {}}}),
       request(1, "/m/1.mkv", false, 300), "x"},
      {"of two sessions of the same title, the least recently used",
       table_of({{"x", 1, "/m/1.mkv", false, 0, 7, 8}, {"y", 1, "/m/1.mkv", false, 100, 3, {}}}),
       request(1, "/m/1.mkv", false, 300), "y"},
      {"superseded and unused since: evicted for a third title",
       table_of({{"old", 1, "/m/1.mkv", false, 0, 2, 4}, {"new", 1, "/m/1.mkv", false, 60, 4, {}}}),
       request(3, "/m/3.mkv", false, 0), "old"},
      {"superseded at the very instant of its last use counts as unused",
       table_of({{"old", 1, "/m/1.mkv", false, 0, 4, 4}, {"z", 2, "/m/2.mkv", false, 0, 1, {}}}),
       request(3, "/m/3.mkv", false, 0), "old"},
      {"superseded but used afterwards: busy",
       table_of({{"old", 1, "/m/1.mkv", false, 0, 9, 4}, {"new", 1, "/m/1.mkv", false, 60, 4, {}}}),
       request(3, "/m/3.mkv", false, 0), std::nullopt},
      {"the other mode of the same title does not match",
       table_of({{"x", 1, "/m/1.mkv", true, 0, 5, {}}, {"y", 2, "/m/2.mkv", false, 0, 1, {}}}),
       request(1, "/m/1.mkv", false, 0), std::nullopt},
      {"a third title: the one nobody has fetched from for 15 s",
       table_of({{"x", 1, "/m/1.mkv", false, 0, 6, {}}, {"y", 2, "/m/2.mkv", false, 0, 1, {}}}),
       request(3, "/m/3.mkv", false, 0), "y", 20},
      {"of two unused for 15 s, the least recently used",
       table_of({{"x", 1, "/m/1.mkv", false, 0, 2, {}}, {"y", 2, "/m/2.mkv", false, 0, 1, {}}}),
       request(3, "/m/3.mkv", false, 0), "y", 20},
      {"unused for exactly 15 s qualifies",
       table_of({{"x", 1, "/m/1.mkv", false, 0, 5, {}}, {"y", 2, "/m/2.mkv", false, 0, 8, {}}}),
       request(3, "/m/3.mkv", false, 0), "x", 20},
      {"both fetched from within 15 s: busy",
       table_of({{"x", 1, "/m/1.mkv", false, 0, 6, {}}, {"y", 2, "/m/2.mkv", false, 0, 7, {}}}),
       request(3, "/m/3.mkv", false, 0), std::nullopt, 20},
      {"a seek evicts the same title before a longer unused other one",
       table_of({{"x", 1, "/m/1.mkv", false, 0, 10, {}}, {"y", 2, "/m/2.mkv", false, 0, 0, {}}}),
       request(1, "/m/1.mkv", false, 300), "x", 20},
      {"a superseded idle session goes before a longer unused other one",
       table_of({{"old", 1, "/m/1.mkv", false, 0, 2, 4}, {"z", 2, "/m/2.mkv", false, 0, 0, {}}}),
       request(3, "/m/3.mkv", false, 0), "old", 20},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_victim(c.table, c.req, t0 + seconds(c.now), seconds(15)), c.victim) << c.name;
}

// Durations add up over the EXTINF lines, 4 + 3.96 = 7.96 in the growing playlist. A value that is
// not a number, is negative or cannot be parsed adds nothing and does not stop the lines after it
// from counting, nor does a last line without a newline. A carriage return must not hide the end
// marker.
TEST(HlsTable, PlaylistSpan) {
  const struct {
    const char* name;
    const char* playlist;
    HlsSpan span;
  } cases[] = {
      {"empty", "", {}},
      {"growing event playlist",
       "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:4.000000,\nseg_00000.m4s\n"
       "#EXTINF:3.960000,\nseg_00001.m4s\n",
       {.listed_secs = 7.96}},
      {"ended, with CRLF lines", "#EXTM3U\r\n#EXTINF:4,\r\na.m4s\r\n#EXTINF:1.5,\r\nb.m4s\r\n#EXT-X-ENDLIST\r\n",
       {.listed_secs = 5.5, .ended = true}},
      {"durations that are no number count nothing", "#EXTINF:nan,\na\n#EXTINF:-4,\nb\n#EXTINF:x,\nc\n#EXTINF:2,\nd",
       {.listed_secs = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HlsSpan got = playlist_span(c.playlist);
    EXPECT_NEAR(got.listed_secs, c.span.listed_secs, 1e-9);
    EXPECT_EQ(got.ended, c.span.ended);
    // The playlist text does not say where in the title the stream begins, so the start stays 0
    // here and has to come from the session.
    EXPECT_EQ(got.start_secs, 0.0);
  }
}

// A growing stream reaches from its start to the end listed so far, both included: 300 to 320
// here. An ended stream has no upper bound, so 400 counts as reached though the list stops at 320;
// the lower bound holds for both.
TEST(HlsTable, SpanReaches) {
  const HlsSpan growing{.start_secs = 300, .listed_secs = 20};
  const HlsSpan ended{.start_secs = 300, .listed_secs = 20, .ended = true};
  const struct {
    const char* name;
    HlsSpan span;
    double target;
    bool reaches;
  } cases[] = {
      {"within what is listed", growing, 310, true},
      {"its start", growing, 300, true},
      {"the end listed so far", growing, 320, true},
      {"beyond what a growing playlist lists", growing, 320.5, false},
      {"before its start", growing, 299.5, false},
      {"beyond the end of a whole stream", ended, 400, true},
      {"before the start of a whole stream", ended, 100, false},
  };
  for (const auto& c : cases) EXPECT_EQ(span_reaches(c.span, c.target), c.reaches) << c.name;
}

// Empty and "." components drop out, but ".." is kept as it stands: if /m were a symbolic link,
// /m/../a.mkv could name another file than /a.mkv. Case and a leading slash matter.
TEST(HlsTable, SamePathComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/m/a.mkv", "/m/a.mkv", true}, {"/m//a.mkv", "/m/a.mkv", true}, {"/m/a.mkv/", "/m/a.mkv", true},
      {"/m/./a.mkv", "/m/a.mkv", true}, {"m/a.mkv", "/m/a.mkv", false}, {"/m/a.mkv", "/m/A.mkv", false},
      {"/m/../a.mkv", "/a.mkv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// Setting the length without writing data makes files of several GiB that take almost no disk
// space. The ASSERT macros need a void function and leave only this helper, so the caller goes on
// after a failure.
void sparse_file(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(HlsTable, ExpiryByIdleTimeAndSize) {
  constexpr off_t kLimit = static_cast<off_t>(kSessionSizeLimit);
  const std::string base = test::make_temp_dir("sizes");
  auto dir_with = [&](const std::string& name, std::vector<off_t> files) {
    std::string d = base + "/" + name;
    std::filesystem::create_directories(d);
    for (size_t i = 0; i < files.size(); ++i) sparse_file(d + "/f" + std::to_string(i), files[i]);
    return d;
  };
  // No single file here is above the limit, so only their sum can decide: (kLimit - 100) + 100 is
  // the limit itself, and 101 in the second place is one byte more.
  const std::string exact = dir_with("exact", {kLimit - 100, 100});
  const std::string over = dir_with("over", {kLimit - 100, 101});
  const std::string linked = dir_with("linked", {10});
  // Following this link would add kLimit - 100 bytes, which with the 10 bytes of f0 still stays
  // below the limit. The expiry cases could not show that mistake; the byte count at the end of
  // the test does.
  std::filesystem::create_symlink(over + "/f0", linked + "/big-link");
  std::filesystem::create_directories(linked + "/sub");
  sparse_file(linked + "/sub/big", kLimit + 1);

  // Both limits are strict: 60000 ms and exactly kSessionSizeLimit are kept, one step more
  // expires. The size cases have no idle time and the idle cases use a small directory, so each
  // tests one reason. A directory that cannot be listed does not make its session expire.
  struct Case {
    const char* name;
    std::string dir;
    milliseconds idle;  // since last use
    bool expired;
  } cases[] = {
      {"fresh and small", linked, milliseconds(0), false},
      {"used exactly 60 s ago", linked, milliseconds(60000), false},
      {"used 60.001 s ago", linked, milliseconds(60001), true},
      {"exactly 6 GiB", exact, milliseconds(0), false},
      {"one byte over 6 GiB", over, milliseconds(0), true},
      {"a directory that cannot be listed", base + "/missing", milliseconds(0), false},
  };
  const auto now = t0 + seconds(1000);
  for (const auto& c : cases) {
    HlsSession s;
    s.dir = c.dir;
    s.last_used = now - c.idle;
    EXPECT_EQ(session_expired(s, now, milliseconds(60000), kSessionSizeLimit), c.expired) << c.name;
  }
  // Links and subdirectories count nothing.
  EXPECT_EQ(regular_file_bytes(linked), 10u);
  EXPECT_EQ(regular_file_bytes(exact), kSessionSizeLimit);
}

TEST(HlsTable, LogTail) {
  const std::string dir = test::make_temp_dir("log");
  // 2 + 2047 bytes are one more than the window, so the last 2048 begin with the second byte of
  // the two-byte character. That stray byte comes back as U+FFFD, which makes the tail 2050 bytes
  // long.
  const std::string window_cut_in_char = "\xc3\xa9" + std::string(2047, 'x');
  // The window is cut before blanks are trimmed: 2040 b's and the 8 bytes of "the end\n" fill 2048
  // exactly. Trimming first would let one 'a' into the tail. Blank, empty and missing logs all
  // give no tail.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no log file
    std::optional<std::string> tail;
  } cases[] = {
      {"short, trimmed", "  \nInvalid data found\n\n", "Invalid data found"},
      {"long: the last 2048 bytes", std::string(5000, 'a') + std::string(2040, 'b') + "the end\n",
       std::string(2040, 'b') + "the end"},
      {"a character cut at the window's start", window_cut_in_char, "\xef\xbf\xbd" + std::string(2047, 'x')},
      {"blank", " \n\t\r\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the log of the case before, which the "missing" case would otherwise read; removing a
    // file that is not there is no error.
    std::filesystem::remove(dir + "/ffmpeg.log");
    if (c.content) test::write_file(dir + "/ffmpeg.log", *c.content);
    EXPECT_EQ(ffmpeg_log_tail(dir), c.tail) << c.name;
  }
}

// One eviction of a session of 20,000 segments while the other session is touched as
// often as segment requests come; the longest touch the scheduler did not interrupt.
HlsClock::duration longest_touch_during_eviction(const std::string& base) {
  std::filesystem::create_directories(base);
  // Stands in for ffmpeg: writes the playlist (its last argument) and runs until killed.
  const std::string ffmpeg = base + "/ffmpeg";
  // exec puts sleep in the shell's own process, so killing the process that was started leaves no
  // sleeping child behind.
  test::write_file(ffmpeg, "#!/bin/sh\nfor a; do last=$a; done\necho '#EXTM3U' > \"$last\"\nexec sleep 60\n");
  std::filesystem::permissions(ffmpeg, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
  HlsConfig config;
  config.root = base + "/root";
  // Keeps the janitor from looking at the table while touches are timed.
  config.janitor_period = std::chrono::hours(1);
  config.render_node = "/nonexistent/renderD128";
  HlsManager m(config);
  auto start = [&](int64_t movie, double at) {
    // The source follows from the movie number, so a later start of movie 1 at another position
    // counts as a seek in the same title.
    HlsRequest r = request(movie, movie == 1 ? "/m/1.mkv" : "/m/2.mkv", false, at);
    r.ffmpeg = ffmpeg;
    return m.start(r);
  };
  auto played = start(1, 0);
  auto other = start(2, 0);
  // A function that returns a value cannot use ASSERT. The zero returned here would pass the
  // caller's bound, so it is the recorded failure that fails the test and ends its rounds.
  if (!played.ok() || !other.ok()) {
    ADD_FAILURE() << (played.ok() ? other : played).error().text();
    return {};
  }
  const std::string played_dir = m.touch(played->session_id)->dir;
  // Removal costs time per directory entry, so empty files are enough and the session stays far
  // from the size limit.
  for (int i = 0; i < 20000; ++i) sparse_file(played_dir + "/seg_" + std::to_string(i) + ".m4s", 0);

  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  // Needs no atomic: only the toucher writes it, and it is read after the join.
  HlsClock::duration longest{};
  std::thread toucher([&] {
    // A touch during which the scheduler took the processor away measures the machine's
    // load, not the table's lock: those are left out.
    auto preempted = [] {
      rusage u{};
      ::getrusage(RUSAGE_THREAD, &u);
      // Counts only involuntary switches. A touch that blocks on the manager's lock gives up the
      // processor voluntarily, so its wait is still measured.
      return u.ru_nivcsw;
    };
    while (!done.load()) {
      const long switches = preempted();
      const auto before = HlsClock::now();
      if (!m.touch(other->session_id)) ++misses;
      const auto took = HlsClock::now() - before;
      if (preempted() == switches) longest = std::max(longest, took);
      // As often as segment requests come, not in a tight loop whose own allocations
      // (under the address sanitizer) make stalls of their own.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  auto seek = start(1, 300);  // the same title in a full table: evicts the played session
  // Set only once the start has returned, so touches run during the whole eviction.
  done = true;
  toucher.join();

  EXPECT_TRUE(seek.ok()) << seek.error().text();
  EXPECT_EQ(misses.load(), 0);
  // The directory has to be gone by now; otherwise the removal could have run on after the touches
  // stopped, and its cost would have escaped the measurement.
  EXPECT_FALSE(std::filesystem::exists(played_dir));
  auto ids = m.session_ids();
  if (seek.ok()) {
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{other->session_id, seek->session_id}));
  }
  return longest;
}

// A session that has played for an hour holds thousands of segments, and removing them
// takes long (about 250 ms under the lock when it was done there); segment requests of the
// other session must not wait for it. A stall from the machine's load (the lock's holder
// preempted) comes and goes; one the eviction causes comes every time, so the best of a
// few rounds is held to a bound far below that stall and far above a loaded machine's.
TEST(HlsManagerLock, EvictingALargeSessionDoesNotHoldUpTouches) {
  constexpr auto kBound = milliseconds(50);
  const std::string base = test::make_temp_dir("evict");
  HlsClock::duration best = HlsClock::duration::max();
  // Stops at the first round under the bound: after 70 ms and then 12 ms, best is 12 ms and the
  // third round is not run. Each round gets its own directory, so none starts among the leftovers
  // of another.
  for (int round = 0; round < 3 && best >= kBound && !HasFailure(); ++round)
    best = std::min(best, longest_touch_during_eviction(base + "/" + std::to_string(round)));
  EXPECT_LT(best, kBound) << std::chrono::duration_cast<std::chrono::microseconds>(best).count() << " µs";
}

}  // namespace
}  // namespace vm
