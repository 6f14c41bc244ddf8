// One peer address that holds file answers without reading (the phone's cookie, a
// renderer's media capability, a TV that opens range after range and stalls) takes at
// most its share of the file budget: other addresses are served throughout, a paused
// renderer keeps its few answers, and the holder's own stalled answers make room for
// its new ones; two such peers together cannot either, nor one that keeps its answers
// moving at a trickle; and an HTTP/2 file stream whose window stays nearly shut holds
// a small read, not a piece. Other peers are other loopback addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "server/h2_frames.h"
#include "server/http/connection_set.h"
#include "server/http/counters.h"
#include "server/routes_fixture.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHolder = "127.0.0.1";
constexpr const char* kPhone = "127.0.0.2";
constexpr const char* kRenderer = "127.0.0.3";

struct Peer {
  RoutesFixture& f;
  std::string media;  // /media URL of the film
  std::string cast;   // /cast-media URL of the film

  std::string request(bool cast_route, const std::string& range) const {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"}, {"Range", range}};
    if (!cast_route) headers.push_back({"Cookie", "velmarin_access_80=" + f.state.capabilities.control_capability});
    return raw_request("GET", cast_route ? cast : media, headers);
  }
  // A file answer that the peer never reads past its head: its status.
  int hold(std::vector<std::unique_ptr<RawConnection>>& held, const char* from, bool cast_route) const {
    held.push_back(std::make_unique<RawConnection>(f.port, 4096, from));
    RawConnection& c = *held.back();
    if (c.fd() < 0 || !c.send(request(cast_route, "bytes=0-"))) return 0;
    std::string head;
    if (!c.read_until(head, "\r\n\r\n", 10s)) return 0;
    const int status = std::stoi(head.substr(9, 3));
    // A refusal says when to ask again; one without is no answer a client can act on.
    if (status == 503 && head.find("\r\nretry-after: 1\r\n") == std::string::npos) return 0;
    return status;
  }
  // One short range read whole: its status, 0 without an answer or with a wrong body.
  int probe(const char* from, bool cast_route) const {
    RawConnection c(f.port, 0, from);
    if (c.fd() < 0 || !c.send(request(cast_route, "bytes=0-99"))) return 0;
    auto reply = c.read_reply();
    if (!reply) return 0;
    if (reply->status == 206 && reply->body.size() != 100) return 0;
    return reply->status;
  }

  // HTTP/2: `count` file answers of the capability route on one connection whose window
  // stays shut; their statuses (0: refused or nothing came).
  std::vector<int> hold_h2(std::vector<std::unique_ptr<h2::Client>>& held, const char* from, int count) const {
    held.push_back(std::make_unique<h2::Client>(f.port, 0, from));
    h2::Client& c = *held.back();
    std::string out = h2::preface({{h2::kInitialWindowSize, 0}});
    for (int i = 0; i < count; ++i)
      out += h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 1 + 2 * i,
                       h2::request_block("GET", cast, {{"range", "bytes=0-"}}));
    std::vector<int> statuses;
    if (c.fd() < 0 || !c.send(out)) return statuses;
    for (int i = 0; i < count; ++i) statuses.push_back(c.status_of(1 + 2 * i, 10s));
    return statuses;
  }
  // One short range read whole over HTTP/2: its status, 0 without one or with a wrong body.
  int probe_h2(const char* from) const {
    h2::Client c(f.port, 0, from);
    if (c.fd() < 0 ||
        !c.send(h2::preface() + h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 1,
                                          h2::request_block("GET", cast, {{"range", "bytes=0-99"}}))))
      return 0;
    const int status = c.status_of(1, 10s);
    while (status == 206 && !c.seen(1).ended && c.pump(10s)) {
    }
    if (status == 206 && (!c.seen(1).ended || c.seen(1).body != 100)) return 0;
    return status;
  }
};

// As at a descriptor limit of 1,024: 128 file answers.
RoutesFixtureOptions share_options() {
  RoutesFixtureOptions o;
  o.connection.max_file_bodies = 128;
  o.connection.file_stall = 1s;
  return o;
}

// A place holding one film, far larger than the socket buffers of a stalled reader take.
Peer film_peer(RoutesFixture& f) {
  const std::string dir = fs::canonical(make_temp_dir("share")).string();
  write_file(dir + "/film.mkv", std::string(32 * 1024 * 1024, 'f'));
  f.add_place(dir);
  return Peer{f, "/media" + encode_path(dir + "/film.mkv"),
              "/cast-media/" + f.state.capabilities.media_capability + encode_path(dir + "/film.mkv")};
}

TEST(RoutesFileShare, OnePeerHoldingFileAnswersStarvesNoOtherPeer) {
  RoutesFixture f(share_options());
  Peer peer = film_peer(f);
  ASSERT_EQ(peer.probe(kPhone, false), 206);

  // A renderer paused on a few answers.
  std::vector<std::unique_ptr<RawConnection>> paused;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(peer.hold(paused, kRenderer, true), 206);

  // 140 held answers from one address, half with the cookie, half with the capability.
  std::vector<std::unique_ptr<RawConnection>> held;
  int served = 0, busy = 0;
  for (int i = 0; i < 140; ++i) {
    const int status = peer.hold(held, kHolder, i % 2 == 1);
    served += status == 206;
    busy += status == 503;
  }
  EXPECT_EQ(served + busy, 140) << "an answer that was neither the file nor busy";

  // Throughout, and while the holder asks on: the phone and the renderer are served.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(peer.probe(kPhone, false), 206);
    EXPECT_EQ(peer.probe(kRenderer, true), 206);
    std::this_thread::sleep_for(300ms);
  }

  // Its answers stalled longer than the stall time: a new one takes the place of its
  // oldest, which is closed; the renderer's paused answers stay.
  ASSERT_EQ(peer.hold(held, kHolder, false), 206);
  EXPECT_TRUE(held.front()->peer_closed(5s)) << "the holder's oldest stalled answer was not reclaimed";
  for (auto& c : paused) EXPECT_FALSE(c->peer_closed(200ms)) << "a paused renderer below its share lost an answer";
  EXPECT_EQ(peer.probe(kPhone, false), 206);
}

// Two addresses (one host can have two; a phone has several IPv6 ones) each asking for
// 70 file answers that they never read, over HTTP/1.1 and over HTTP/2: a third address
// is served at once, in place of the stalled answers of the one that holds the most.
TEST(RoutesFileShare, TwoPeersHoldingFileAnswersStarveNoThirdPeer) {
  constexpr const char* kFirst = "127.0.0.2";
  constexpr const char* kSecond = "127.0.0.3";
  constexpr const char* kNewcomer = "127.0.0.4";
  for (bool h2_holders : {false, true}) {
    SCOPED_TRACE(h2_holders ? "holders on HTTP/2" : "holders on HTTP/1.1");
    RoutesFixture f(share_options());
    Peer peer = film_peer(f);

    std::vector<std::unique_ptr<RawConnection>> held;
    std::vector<std::unique_ptr<h2::Client>> held_h2;
    int served = 0;
    for (const char* from : {kFirst, kSecond}) {
      for (int i = 0; i < 10; ++i) {
        std::vector<int> statuses;
        if (h2_holders) {
          statuses = peer.hold_h2(held_h2, from, 7);
        } else {
          for (int k = 0; k < 7; ++k) statuses.push_back(peer.hold(held, from, (i + k) % 2 == 1));
        }
        for (int status : statuses) {
          EXPECT_TRUE(status == 206 || status == 503 || (h2_holders && status == 0)) << status;
          served += status == 206;
        }
      }
    }
    // Together they hold the whole budget.
    EXPECT_GE(served, 128);
    // Nothing of theirs has moved for the stall time.
    std::this_thread::sleep_for(1200ms);

    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(peer.probe(kNewcomer, round % 2 == 1), 206);
      EXPECT_EQ(peer.probe_h2(kNewcomer), 206);
      // At once, not after a holder's write deadline; the bound leaves room for two busy cores.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
  }
}

// 16 connections × 8 file streams of one peer, each opened by a 100-byte window every
// half second (about 26 KB/s in all): every answer moves, and together they hold the
// whole budget. A renderer's /cast-media and the phone's /media still get their range
// within a few seconds, each time, in place of the trickler's oldest answers.
TEST(RoutesFileShare, APeerTricklingItsAnswersStarvesNoOtherPeer) {
  RoutesFixture f(share_options());
  Peer peer = film_peer(f);
  std::vector<std::unique_ptr<h2::Client>> trickled;
  int served = 0;
  for (int c = 0; c < 16; ++c) {
    trickled.push_back(std::make_unique<h2::Client>(f.port, 0, kHolder));
    std::string out = h2::preface({{h2::kInitialWindowSize, 0}});
    for (uint32_t i = 0; i < 8; ++i)
      out += h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 1 + 2 * i,
                       h2::request_block("GET", peer.cast, {{"range", "bytes=0-"}}));
    ASSERT_TRUE(trickled.back()->send(out));
    for (uint32_t i = 0; i < 8; ++i) served += trickled.back()->status_of(1 + 2 * i, 10s) == 206;
  }
  EXPECT_EQ(served, 128);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& c : trickled) {
        std::string out = h2::window_update(0, 800);
        for (uint32_t i = 0; i < 8; ++i) out += h2::window_update(1 + 2 * i, 100);
        c->send(out);
        while (c->pump(0ms)) {
        }
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  // Past the stall time: had they not moved, they would be reclaimed as stalled ones.
  std::this_thread::sleep_for(1500ms);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (bool cast_route : {true, false}) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(peer.probe(cast_route ? kRenderer : kPhone, cast_route), 206);
      // The bound leaves room for two busy cores.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    std::this_thread::sleep_for(300ms);
  }
  stop = true;
  trickle.join();
}

// 300 connections × 8 streams with a window of one byte, once for the phone page (what
// any open stream costs) and once for the film: each file stream reads what its window
// lets go (a small minimum), not a whole piece, so the film costs a few MB more.
TEST(RoutesFileShare, FileStreamsWithANearlyShutWindowHoldLittle) {
  constexpr int kConnections = 300;
  // Both ends of every connection are in this process, and the files.
  if (!descriptors_for(kConnections * (2 + 8) + 1024)) GTEST_SKIP() << "the descriptor limit is below the flood's";
  RoutesFixtureOptions o = share_options();
  o.connection.max_file_bodies = http::kMaxFileAnswers;
  RoutesFixture f(o);
  Peer peer = film_peer(f);
  ASSERT_EQ(peer.probe_h2(kPhone), 206);
  auto flood = [&](const std::string& target, int status) {
    const size_t before = resident_kib();
    std::vector<std::unique_ptr<h2::Client>> clients;
    int answered = 0;
    for (int c = 0; c < kConnections; ++c) {
      clients.push_back(std::make_unique<h2::Client>(f.port, 0, kHolder));
      std::string out = h2::preface({{h2::kInitialWindowSize, 1}});
      for (uint32_t i = 0; i < 8; ++i)
        out += h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 1 + 2 * i,
                         h2::request_block("GET", target, {{"range", "bytes=0-"}, {"host", "localhost"}}));
      EXPECT_TRUE(clients.back()->send(out));
      for (uint32_t i = 0; i < 8; ++i) answered += clients.back()->status_of(1 + 2 * i, 10s) == status;
    }
    EXPECT_EQ(answered, kConnections * 8);
    const size_t after = resident_kib();
    clients.clear();
    EXPECT_TRUE(wait_until([] { return http::held_counters().h2_streams.load() == 0; }, 30s));
    return after - std::min(after, before);
  };
  const size_t page = flood("/", 200);
  const size_t film = flood(peer.cast, 206);
  std::printf("%d streams with a window of one byte: the page grew the resident size by %zu KiB, the film by %zu KiB\n",
              kConnections * 8, page, film);
  // A whole piece each would be about 150 MB; a small read each, its claim and its
  // descriptor's record are a few MB (more under the sanitizer's redzones).
  EXPECT_LT(film, page + 16 * 1024) << "KiB grown";
}

}  // namespace
}  // namespace vm::test
