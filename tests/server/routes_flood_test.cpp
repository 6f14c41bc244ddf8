// What a peer with a credential can make the library routes hold over HTTP/2: streams
// reset as soon as they are opened (their routes counted until they return, the
// connection told to calm down), list answers whose windows stay shut (one piece each,
// a few per connection); and the list answer compressed for a client that asks, never
// a media range. Other peers (other loopback addresses) are answered throughout.
#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (its header comes with clang only).
extern "C" void __sanitizer_purge_allocator();
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/subprocess.h"
#include "library/catalog.h"
#include "server/h2_frames.h"
#include "server/http/counters.h"
#include "server/peer_work.h"
#include "server/routes_fixture.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::test {
namespace {

using namespace std::chrono_literals;

// The resident size of what is live: the sanitizer's quarantine of freed blocks (or
// malloc's free pages) is given back first, so that only what is held counts.
size_t resident_kib() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#else
  ::malloc_trim(0);
#endif
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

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
