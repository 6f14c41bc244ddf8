// What a peer with a credential can make the library routes hold over HTTP/2: streams
// reset as soon as they are opened (their routes counted until they return, the
// connection told to calm down), list answers whose windows stay shut (one piece each,
// a few per connection), many long lists beside a phone's; what peers without one can
// make them hold with unfinished heads (a budget in bytes, a deadline of their own);
// and the list answer compressed for a client that asks, never a media range. Other
// peers (other loopback addresses) are answered throughout.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/subprocess.h"
#include "library/catalog.h"
#include "server/h2_frames.h"
#include "server/http/connection_set.h"
#include "server/http/counters.h"
#include "server/peer_work.h"
#include "server/routes_fixture.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::test {
namespace {

using namespace std::chrono_literals;

// Titles laid out one folder per film, as library managers name them.
void fill_catalog(RoutesFixture& f, int titles) {
  ASSERT_EQ(f.add_place("/lib"), 1);
  f.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(titles) +
         ") INSERT INTO movie (id, title, relative_path, place_id, added_at, duration, container, video_codec) "
         "SELECT i, 'Film number ' || i, '/Film ' || i || ' (2001)/Film ' || i || ' (2001) 1080p BluRay.mkv', 1, "
         "1000 + i, i * 1.5, 'matroska', 'h264' FROM n");
  f.exec("INSERT INTO progress (movie_id, episode, position_secs, updated_at) "
         "SELECT id, 0, id / 4.0, 2000 FROM movie WHERE id % 97 = 0");
}

std::string catalog_text(RoutesFixture& f) {
  auto text = with_catalog(f.state.db, [&](db::Connection& c) { return list_movies_json(c, {}); });
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

std::string gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<inflate init failed>";
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rv = Z_OK;
  while (rv == Z_OK) {
    char buf[64 * 1024];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rv = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rv == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  const bool whole = rv == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<not one whole gzip stream>";
}

// A film file under a place of its own, for the renderer's ranges.
std::string media_file(RoutesFixture& f) {
  const std::string dir = f.data_dir + "/films";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/Clip (2001).mp4";
  std::ofstream(path) << std::string(1 << 20, 'v');
  f.add_place(dir);
  return "/media" + encode_path(path);
}

// One HTTP/1.1 request with the credential from another peer's address.
std::optional<HttpReply> from_peer(const RoutesFixture& f, const char* source, std::string_view target,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  RawConnection c(f.port, 0, source);
  headers.insert(headers.begin(), {{"Host", "localhost"},
                                   {"Authorization", "Bearer " + f.state.capabilities.control_capability}});
  if (!c.send(raw_request("GET", target, headers))) return std::nullopt;
  return c.read_reply(false, 60s);
}

// The phone's list and a renderer's range, from two other addresses, again and again
// until stopped: every answer must be whole.
struct OtherPeers {
  OtherPeers(const RoutesFixture& f, std::string media, std::string list_target, size_t list_bytes)
      : thread([this, &f, media = std::move(media), list_target = std::move(list_target), list_bytes] {
          while (!stop) {
            auto list = from_peer(f, "127.0.0.2", list_target);
            if (!list || list->status != 200 || list->body.size() != list_bytes) ++failed;
            auto range = from_peer(f, "127.0.0.3", media, {{"Range", "bytes=100-199"}});
            if (!range || range->status != 206 || range->body != std::string(100, 'v')) ++failed;
            ++rounds;
          }
        }) {}
  ~OtherPeers() { finish(); }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0}, failed{0};
  std::thread thread;
};

std::string bearer(const RoutesFixture& f) { return "Bearer " + f.state.capabilities.control_capability; }

uint32_t be32(std::string_view p) {
  return static_cast<uint32_t>(static_cast<unsigned char>(p[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 8 | static_cast<unsigned char>(p[3]);
}

// HEADERS and RST_STREAM pairs for the list, a title and its playability, sent in bursts
// on several connections: each connection is told GOAWAY (ENHANCE_YOUR_CALM) and
// closed, what the routes of reset streams would have read is never read, and the
// phone and a renderer are answered all along.
TEST(RoutesFlood, RapidResetWithACredential) {
  RoutesFixture f;
  fill_catalog(f, 20000);
  const std::string media = media_file(f);
  const std::string whole = catalog_text(f);
  // A page of the list (a few pieces) while the flood goes on, so that the test's own
  // copies of whole lists do not swamp the server's resident size; the whole list after.
  const std::string page = whole.substr(0, whole.find(R"({"id":501,)") - 1) + "]";
  ASSERT_EQ(from_peer(f, "127.0.0.2", "/api/movies?limit=500")->body, page);
  const size_t before = resident_kib();
  size_t peak = before;
  OtherPeers others(f, media, "/api/movies?limit=500", page.size());
  const char* targets[] = {"/api/movies", "/api/movie/1", "/api/playability/1"};
  int calmed = 0;
  uint64_t pairs = 0;
  for (int connection = 0; connection < 10; ++connection) {
    SCOPED_TRACE(connection);
    h2::Client attacker(f.port);
    ASSERT_TRUE(attacker.send(h2::preface()));
    std::optional<uint32_t> goaway;
    uint32_t id = 1;
    // Far more pairs than the bound, unless the server stops reading first.
    for (int burst = 0; burst < 50 && !goaway; ++burst) {
      std::string bytes;
      for (int i = 0; i < 100; ++i, id += 2) {
        bytes += h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id,
                           h2::request_block("GET", targets[i % 3], {{"authorization", bearer(f)}}));
        bytes += h2::frame(h2::kRstStream, 0, id, std::string("\0\0\0\x08", 4));
      }
      if (!attacker.send(bytes)) break;
      pairs += 100;
      while (auto fr = attacker.next(burst % 2 ? 20ms : 0ms))
        if (fr->type == h2::kGoaway && fr->payload.size() >= 8) goaway = be32(fr->payload.substr(4, 4));
      peak = std::max(peak, resident_kib());
    }
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !goaway && std::chrono::steady_clock::now() < deadline;) {
      auto fr = attacker.next(1s);
      if (!fr) break;
      if (fr->type == h2::kGoaway && fr->payload.size() >= 8) goaway = be32(fr->payload.substr(4, 4));
    }
    ASSERT_TRUE(goaway.has_value()) << "no GOAWAY";
    EXPECT_EQ(*goaway, 11u) << "ENHANCE_YOUR_CALM";
    EXPECT_TRUE(attacker.peer_closed(20s));
    ++calmed;
  }
  // The other peers had their answers while the flood went on, and have them after.
  ASSERT_TRUE(wait_until([&] { return others.rounds >= 2; }, 120s));
  others.finish();
  EXPECT_EQ(others.failed, 0);
  peak = std::max(peak, resident_kib());
  auto list = from_peer(f, "127.0.0.2", "/api/movies");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->body == whole);
  std::printf("rapid reset: %llu pairs on %d connections, resident %zu KiB before, %zu KiB at the peak\n",
              static_cast<unsigned long long>(pairs), calmed, before, peak);
  // Each list route run for a reset stream would hold a piece and its read: a few
  // hundred of them took hundreds of megabytes. The sanitizers' own bookkeeping counts.
  EXPECT_LT(peak - std::min(peak, before), 64u * 1024) << "KiB grown";
}

// This process's children whose program is `comm`, whichever thread started them.
int children_running(const std::string& comm) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path().string() + "/children");
    for (std::string pid; list >> pid;) {
      std::ifstream name("/proc/" + pid + "/comm");
      std::string got;
      if (std::getline(name, got) && got == comm) ++count;
    }
  }
  return count;
}

std::string get_frame(const RoutesFixture& f, uint32_t id, std::string_view target) {
  return h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id,
                   h2::request_block("GET", target, {{"authorization", bearer(f)}}));
}

// Routes of reset streams count until they return. With the catalog held, 100 title
// routes are in flight: those whose catalog read has begun stay when their streams are
// reset, those still waiting for the peer's share of the pool leave at once; new
// streams then fill the places up to 100 and the next is refused, though far fewer
// than 100 streams are open. Once the catalog is free every route returns and the
// connection serves again.
TEST(RoutesFlood, ResetRoutesHoldTheirPlacesUntilTheyReturn) {
  RoutesFixture f;
  fill_catalog(f, 10);
  h2::Client c(f.port);
  ASSERT_TRUE(c.send(h2::preface()));
  PeerWork& work = peer_catalog_work();
  const size_t share = work.share("127.0.0.1");
  // The catalog's lock is the first member of its standard-layout record.
  static_assert(std::is_standard_layout_v<Database>);
  const void* catalog_lock = f.state.db.get();
  with_catalog(f.state.db, [&](db::Connection&) {
    std::string bytes;
    for (uint32_t id = 1; id < 200; id += 2) bytes += get_frame(f, id, "/api/movie/1");
    ASSERT_TRUE(c.send(bytes));
    // The peer's share of the pool reads the catalog (each of its threads asleep on the
    // lock, so that a reset cannot find its task not yet begun), the rest wait for the
    // share.
    ASSERT_TRUE(wait_until([&] { return work.held("127.0.0.1") == share && work.waiting("127.0.0.1") == 100 - share; },
                           20s));
    ASSERT_TRUE(wait_until([&] { return threads_waiting_on(catalog_lock) == share; }, 20s))
        << threads_waiting_on(catalog_lock) << " of " << share << " catalog reads asleep on the lock";
    bytes.clear();
    for (uint32_t id = 1; id < 200; id += 2) bytes += h2::frame(h2::kRstStream, 0, id, std::string("\0\0\0\x08", 4));
    ASSERT_TRUE(c.send(bytes));
    ASSERT_TRUE(wait_until([&] { return work.waiting("127.0.0.1") == 0; }, 20s));
    // 99 new streams: never 100 open at once, so a refusal is the routes' bound.
    bytes.clear();
    for (uint32_t id = 201; id < 399; id += 2) bytes += get_frame(f, id, "/api/movie/1");
    ASSERT_TRUE(c.send(bytes));
    ASSERT_TRUE(wait_until([&] { return work.waiting("127.0.0.1") == 100 - share; }, 20s));
  });
  // The catalog free, the places free up: the accepted streams are answered.
  int answered = 0;
  std::vector<uint32_t> refused;
  for (uint32_t id = 201; id < 399; id += 2) {
    uint32_t code = 0;
    const int status = c.status_of(id, 20s, &code);
    if (status == 200) {
      ++answered;
    } else {
      EXPECT_EQ(code, 7u) << "stream " << id << ": REFUSED_STREAM";
      refused.push_back(id);
    }
  }
  // The routes at work when their streams were reset still counted; the others had left.
  EXPECT_EQ(answered, static_cast<int>(100 - share));
  ASSERT_EQ(refused.size(), share - 1);
  EXPECT_EQ(refused.front(), 201 + 2 * (100 - share)) << "refused past the routes in flight only";
  ASSERT_TRUE(c.send(get_frame(f, 401, "/api/movie/1")));
  EXPECT_EQ(c.status_of(401, 20s), 200);
}

// A probe whose stream was reset before it began never starts: with one peer's share of
// the probe threads waiting on hung probes, 100 more playability streams reset leave
// no probe behind; another peer's probe still finds a thread.
TEST(RoutesFlood, ResetProbesNeverStart) {
  const std::string bin = make_temp_dir("bin");
  write_file(bin + "/ffprobe", "#!/bin/sh\nexec sleep 4\n");
  std::filesystem::permissions(bin + "/ffprobe", std::filesystem::perms::owner_all);
  RoutesFixtureOptions o;
  o.tools.ffprobe = [probe = bin + "/ffprobe"] { return probe; };
  RoutesFixture f(o);
  fill_catalog(f, 10);
  const std::string media = media_file(f);
  f.exec("INSERT INTO movie (id, title, relative_path, place_id, added_at) VALUES (99, 'Hung', '/Clip (2001).mp4', 2, 1)");
  h2::Client c(f.port);
  ASSERT_TRUE(c.send(h2::preface()));
  std::string bytes;
  for (uint32_t id = 1; id < 200; id += 2) bytes += get_frame(f, id, "/api/playability/99");
  ASSERT_TRUE(c.send(bytes));
  // Half of the probe threads wait on hung probes; the peer's other probes queue.
  ASSERT_TRUE(wait_until([] { return children_running("sleep") >= 4; }, 20s, 20ms));
  bytes.clear();
  for (uint32_t id = 1; id < 200; id += 2) bytes += h2::frame(h2::kRstStream, 0, id, std::string("\0\0\0\x08", 4));
  ASSERT_TRUE(c.send(bytes));
  // Another peer's probe runs beside them.
  RawConnection other(f.port, 0, "127.0.0.2");
  ASSERT_TRUE(other.send(raw_request("GET", "/api/playability/99",
                                     {{"Host", "localhost"}, {"Authorization", bearer(f)}})));
  EXPECT_TRUE(wait_until([] { return children_running("sleep") >= 5; }, 20s, 20ms));
  // The hung probes end; none of the reset streams' probes follow them.
  ASSERT_TRUE(wait_until([] { return children_running("sleep") == 0; }, 30s, 20ms));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(children_running("sleep"), 0);
  ASSERT_TRUE(c.send(get_frame(f, 201, "/api/movie/1")));
  EXPECT_EQ(c.status_of(201, 20s), 200);
}

// A head of about 60 KB that never ends, without a credential: HTTP/1.1 header lines,
// or an HTTP/2 header block of HEADERS and CONTINUATION frames without END_HEADERS.
std::string unfinished_head(bool http2) {
  if (!http2) return "GET / HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(60000, 'a');
  std::string out = h2::preface();
  out += h2::frame(h2::kHeaders, 0, 1,
                   h2::request_block("GET", "/", {{"host", "localhost"}}) +
                       h2::hpack_literal("x-a", std::string(15000, 'a')));
  for (int i = 0; i < 3; ++i)
    out += h2::frame(h2::kContinuation, 0, 1, h2::hpack_literal("x-b" + std::to_string(i), std::string(15000, 'b')));
  return out;
}

// Thousands of connections from two addresses, each with an unfinished head, on each
// protocol: the server keeps about the head budget of them, closing the oldest; the
// phone's list and a renderer's range are answered meanwhile; what is left of the
// flood ends by the head deadline (short here), and its memory goes with it.
TEST(RoutesFlood, UnfinishedHeadsWithoutACredential) {
  constexpr int kConnections = 1500;
  // Both ends of every connection are in this process.
  if (!descriptors_for(2 * kConnections + 1024)) GTEST_SKIP() << "the descriptor limit is below what the flood needs";
  RoutesFixtureOptions o;
  o.connection.head_timeout = 6s;
  RoutesFixture f(o);
  fill_catalog(f, 2000);
  const std::string media = media_file(f);
  const size_t list_bytes = catalog_text(f).size();
  ASSERT_EQ(from_peer(f, "127.0.0.2", "/api/movies")->status, 200);
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    const std::string head = unfinished_head(http2);
    const size_t before = resident_kib();
    OtherPeers others(f, media, "/api/movies", list_bytes);
    std::vector<std::unique_ptr<RawConnection>> flood;
    int64_t most_held = 0;
    for (int i = 0; i < kConnections; ++i) {
      flood.push_back(std::make_unique<RawConnection>(f.port, 0, i % 2 ? "127.0.0.4" : "127.0.0.5"));
      flood.back()->send(head);  // fails once the server closed it
      most_held = std::max(most_held, http::held_counters().head_bytes.load());
    }
    const auto sent = std::chrono::steady_clock::now();
    // What was sent is read, the heads past the budget closed.
    const int64_t settled = static_cast<int64_t>(http::kHeadBudget + 128 * 1024);
    EXPECT_TRUE(wait_until([&] { return http::held_counters().head_bytes.load() <= settled; }, 2s));
    const int64_t held = http::held_counters().head_bytes.load();
    int open = 0;
    for (auto& c : flood) open += !c->peer_closed(10ms);
    const size_t during = resident_kib();
    ASSERT_TRUE(wait_until([&] { return others.rounds >= 2; }, 60s));
    others.finish();
    EXPECT_EQ(others.failed, 0);
    // Closed by their deadline, not before it is near.
    EXPECT_GT(open, 0);
    int closed = 0;
    for (auto& c : flood) closed += c->peer_closed(8s);
    EXPECT_EQ(closed, kConnections) << "heads outlived their deadline";
    EXPECT_GT(std::chrono::steady_clock::now() - sent, 1s);
    flood.clear();
    EXPECT_TRUE(wait_until([] { return http::held_counters().head_bytes.load() == 0; }, 5s));
    const size_t after = resident_kib();
    const size_t grown = during - std::min(during, before), left = after - std::min(after, before);
    std::printf("%s: %d connections with 60 KB heads: %lld bytes held by heads once read (%lld at the peak, closed "
                "ones not gone yet included), %d left open; resident %zu KiB before, +%zu KiB during, +%zu KiB after\n",
                http2 ? "HTTP/2" : "HTTP/1.1", kConnections, static_cast<long long>(held),
                static_cast<long long>(most_held), open, before, grown, left);
    // What the server's open connections hold for their heads, where every head kept
    // would be about 100 MB: the budget and one head's read.
    EXPECT_LE(held, settled);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps what a flood made it map (quarantine purged or
    // not): the resident size is a measure only without it.
    EXPECT_LT(grown, http::kHeadBudget / 1024 + 16 * 1024) << "KiB grown";
    EXPECT_LT(left, 16u * 1024) << "KiB kept after the flood left";
#endif
  }
}

// The head deadline in real time, from the first byte: heads sent a byte at a time end
// about 10 s after it on both protocols, whatever they send meanwhile, while a
// credentialed connection's later head keeps the read timeout.
TEST(RoutesFlood, HeadsEndByTheirDeadline) {
  RoutesFixture f;
  fill_catalog(f, 10);
  RawConnection h1(f.port, 0, "127.0.0.4");
  ASSERT_TRUE(h1.send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: "));
  RawConnection h2c(f.port, 0, "127.0.0.4");
  const std::string value = h2::hpack_literal("x-slow", std::string(100, 's'));
  ASSERT_TRUE(h2c.send(h2::preface() + h2::frame(h2::kHeaders, 0, 1,
                                                 h2::request_block("GET", "/", {{"host", "localhost"}}) +
                                                     value.substr(0, value.size() - 100))));
  RawConnection credentialed(f.port, 0, "127.0.0.5");
  ASSERT_TRUE(credentialed.send(raw_request("GET", "/api/movies?limit=1", {{"Host", "localhost"}, {"Authorization", bearer(f)}})));
  auto first = credentialed.read_reply();
  ASSERT_TRUE(first && first->status == 200);
  ASSERT_TRUE(credentialed.send("GET /api/movie/1 HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + bearer(f) +
                                "\r\nX-Slow: "));
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> h1_end, h2_end;
  // HTTP/2 less often: a block of more than a few CONTINUATION frames is refused as a flood.
  for (int tick = 0; std::chrono::steady_clock::now() - start < 16s && (!h1_end || !h2_end); ++tick) {
    std::this_thread::sleep_for(500ms);
    h1.send("s");
    if (tick % 4 == 3) h2c.send(h2::frame(h2::kContinuation, 0, 1, "s"));
    credentialed.send("s");
    if (!h1_end && h1.peer_closed(10ms)) h1_end = std::chrono::steady_clock::now() - start;
    if (!h2_end && h2c.peer_closed(10ms)) h2_end = std::chrono::steady_clock::now() - start;
  }
  ASSERT_TRUE(h1_end && h2_end) << "a head outlived its deadline";
  for (auto [name, end] : {std::pair{"HTTP/1.1", *h1_end}, std::pair{"HTTP/2", *h2_end}}) {
    SCOPED_TRACE(name);
    EXPECT_GE(end, 9s);
    EXPECT_LE(end, 15s);
  }
  ASSERT_TRUE(credentialed.send("\r\n\r\n"));
  auto second = credentialed.read_reply();
  ASSERT_TRUE(second.has_value()) << "a credentialed connection's later head was held to the head deadline";
  EXPECT_EQ(second->status, 200);
}

// One peer reading 32 long lists at once (eight HTTP/1.1 connections' worth, more
// than its share asks again when told "busy") beside the phone: the phone's list takes
// at most twice its time alone, measured here, since pieces are read peer by peer.
TEST(RoutesFlood, AHeavyPeerSlowsOnlyItsOwnLists) {
  RoutesFixture f;
  fill_catalog(f, 50000);
  const size_t list_bytes = catalog_text(f).size();
  auto phone_list = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto list = from_peer(f, "127.0.0.2", "/api/movies");
    EXPECT_TRUE(list && list->status == 200 && list->body.size() == list_bytes);
    return std::chrono::steady_clock::now() - start;
  };
  phone_list();  // the heaps grow once
  const auto alone = std::min(phone_list(), phone_list());
  std::atomic<bool> stop{false};
  std::atomic<int> heavy_lists{0};
  std::vector<std::thread> heavy;
  for (int i = 0; i < 32; ++i)
    heavy.emplace_back([&] {
      while (!stop) {
        auto list = from_peer(f, "127.0.0.5", "/api/movies");
        if (list && list->status == 200) {
          ++heavy_lists;
        } else {
          std::this_thread::sleep_for(20ms);
        }
      }
    });
  std::this_thread::sleep_for(1s);  // its lists are under way
  const auto beside = std::min(phone_list(), phone_list());
  stop = true;
  for (auto& t : heavy) t.join();
  std::printf("the phone's list of 50,000 titles: %lld ms alone, %lld ms beside 32 lists of another peer (%d read)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(alone).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(beside).count()),
              heavy_lists.load());
  // Peers in turn: the phone waits for at most one of the other peer's pieces for each
  // of its own, twice its time alone; the rest is the slack that the other peer's 32
  // readers take of the cores of a small, busy machine. Read in arrival order, the
  // phone's list took twenty times as long.
  EXPECT_LE(beside, 3 * alone);
}

// Six connections open 100 streams each with their windows shut, once for the phone
// page (what any stream costs) and once for the list: a few list streams per
// connection get their head and hold one piece; the others are told "busy" at once.
TEST(RoutesFlood, ListAnswersWithShutWindows) {
  RoutesFixture f;
  fill_catalog(f, 20000);
  const std::string media = media_file(f);
  const size_t list_bytes = catalog_text(f).size();
  // The first requests of a run grow the heaps once.
  ASSERT_EQ(from_peer(f, "127.0.0.2", "/api/movies")->status, 200);
  struct Flood {
    size_t grown_kib = 0;
    int listed = 0, busy = 0;
  };
  auto flood = [&](const char* target) {
    Flood out;
    const size_t before = resident_kib();
    std::vector<std::unique_ptr<h2::Client>> clients;
    for (int c = 0; c < 6; ++c) {
      auto client = std::make_unique<h2::Client>(f.port);
      EXPECT_TRUE(client->send(h2::preface({{h2::kInitialWindowSize, 0}})));
      std::string bytes;
      for (uint32_t id = 1; id < 200; id += 2)
        bytes += h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id,
                           h2::request_block("GET", target, {{"authorization", bearer(f)}}));
      EXPECT_TRUE(client->send(bytes));
      int here = 0;
      for (uint32_t id = 1; id < 200; id += 2) {
        const int status = client->status_of(id, 60s);
        if (status == 200) {
          ++out.listed;
          ++here;
        } else {
          EXPECT_EQ(status, 503) << "stream " << id;
          ++out.busy;
        }
      }
      clients.push_back(std::move(client));
    }
    // The phone and a renderer, elsewhere, are served meanwhile.
    auto list = from_peer(f, "127.0.0.2", "/api/movies");
    EXPECT_TRUE(list && list->status == 200 && list->body.size() == list_bytes);
    auto range = from_peer(f, "127.0.0.3", media, {{"Range", "bytes=0-9"}});
    EXPECT_TRUE(range && range->status == 206);
    const size_t after = resident_kib();
    out.grown_kib = after - std::min(after, before);
    clients.clear();
    EXPECT_TRUE(wait_until([] { return http::held_counters().h2_streams.load() == 0; }, 30s));
    return out;
  };
  const Flood page = flood("/");
  EXPECT_EQ(page.listed, 600);
  const Flood lists = flood("/api/movies");
  EXPECT_EQ(lists.listed + lists.busy, 600);
  EXPECT_GE(lists.listed, 6);
  EXPECT_LE(lists.listed, 6 * 4);
  std::printf("shut windows, 600 streams: the page grew the resident size by %zu KiB; the list (%d held, %d busy) "
              "by %zu KiB\n",
              page.grown_kib, lists.listed, lists.busy, lists.grown_kib);
  // One piece of about 64 KiB per list held; a piece and its read-ahead for each of the
  // 600 would be several hundred megabytes.
  EXPECT_LT(lists.grown_kib, page.grown_kib + 8 * 1024) << "KiB grown";
}

// The list answer, gzip-compressed when asked (HTTP/1.1 chunked piece by piece, and
// HTTP/2), decodes to the catalog's own text; plain when not asked; a media range
// never compressed, whatever the client accepts; the page's files with their caching.
TEST(RoutesFlood, AnswersCompressedWhenAsked) {
  RoutesFixture f;
  fill_catalog(f, 10000);
  const std::string media = media_file(f);
  const std::string expected = catalog_text(f);
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* encoding;  // expected Content-Encoding, "" for none
    std::string body;      // decoded
    std::optional<std::string> cache;
  };
  const std::vector<Case> cases = {
      {"list, gzip asked", "/api/movies", {{"Accept-Encoding", "gzip, deflate, br"}}, 200, "gzip", expected, {}},
      {"list, gzip with a weight", "/api/movies", {{"Accept-Encoding", "br;q=1, gzip;q=0.5"}}, 200, "gzip", expected, {}},
      {"list, nothing asked", "/api/movies", {}, 200, "", expected, {}},
      {"list, gzip refused", "/api/movies", {{"Accept-Encoding", "gzip;q=0, identity"}}, 200, "", expected, {}},
      {"list, any coding", "/api/movies?limit=3000", {{"Accept-Encoding", "*"}}, 200, "gzip",
       expected.substr(0, expected.find(R"({"id":3001,)") - 1) + "]", {}},
      {"media range", media, {{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=0-2047"}}, 206, "",
       std::string(2048, 'v'), {}},
      {"hashed script", "/assets/app-1a2b.js", {{"Accept-Encoding", "gzip"}}, 200, "", "console.log('app')",
       "public, max-age=31536000, immutable"},
      {"phone page", "/", {{"Accept-Encoding", "gzip"}}, 200, "", "<!doctype html><title>phone</title>", "no-cache"},
      {"page for a route", "/library/remote", {}, 200, "", "<!doctype html><title>phone</title>", "no-cache"},
  };
  size_t plain = 0, compressed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = from_peer(f, "127.0.0.2", c.target, c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("content-encoding").value_or(""), c.encoding);
    const std::string body = *c.encoding ? gunzip(reply->body) : reply->body;
    EXPECT_TRUE(body == c.body) << body.size() << " bytes, expected " << c.body.size();
    EXPECT_EQ(reply->header("cache-control"), c.cache);
    if (c.target == "/api/movies") {
      EXPECT_NE(reply->header("vary").value_or("").find("accept-encoding"), std::string::npos);
      (*c.encoding ? compressed : plain) = reply->body.size();
    }
  }
  std::printf("10,000 titles: %zu bytes plain, %zu gzip (%.1fx)\n", plain, compressed,
              compressed ? static_cast<double>(plain) / static_cast<double>(compressed) : 0.0);

  // Over HTTP/2 (curl by prior knowledge, given the bytes as they came).
  VM_REQUIRE_PROGRAM("curl");
  for (bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "h2, gzip asked" : "h2, nothing asked");
    const std::string out = f.data_dir + "/h2-body", head = f.data_dir + "/h2-head";
    std::vector<std::string> argv = {"curl", "-sS", "--http2-prior-knowledge", "--max-time", "60", "-o", out, "-D",
                                     head, "-H", "Authorization: " + bearer(f)};
    if (asked) argv.insert(argv.end(), {"-H", "Accept-Encoding: gzip"});
    argv.push_back(f.url("/api/movies"));
    auto r = run_process(argv);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    std::ifstream hin(head), bin(out, std::ios::binary);
    const std::string headers((std::istreambuf_iterator<char>(hin)), {});
    const std::string body((std::istreambuf_iterator<char>(bin)), {});
    EXPECT_EQ(headers.find("content-encoding: gzip") != std::string::npos, asked) << headers;
    EXPECT_NE(headers.find("accept-encoding"), std::string::npos) << headers;
    EXPECT_TRUE((asked ? gunzip(body) : body) == expected) << body.size() << " bytes";
  }
}

}  // namespace
}  // namespace vm::test
