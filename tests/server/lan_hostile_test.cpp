// Hostile clients, one per row: each attacks the server, then a normal request must be
// answered at once, and the hostile connections end as the row says. What the server
// holds is read from its own counters (the sanitizers inflate resident memory).
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "server/h2_frames.h"
#include "server/http/counters.h"
#include "server/http_client.h"
#include "server/lan_fixture.h"
#include "support/wait.h"

namespace vm::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads and drops until the peer closes or `limit` passes: the byte count, and whether
// it closed.
std::pair<size_t, bool> drain(int fd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  size_t total = 0;
  std::string buf(256 * 1024, '\0');
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    // The time left can reach zero or below between the loop's check and this call, and a negative
    // timeout would make poll wait forever, hence the floor of 1 ms. A timeout or an interrupted
    // poll goes back to the loop condition.
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // End of stream (0) and an error such as a connection reset (-1) both count as closed, because
    // a server that gives up on a stalled peer may end the connection either way.
    if (n <= 0) return {total, true};
    total += static_cast<size_t>(n);
  }
  return {total, false};
}

// What an attack keeps open while the normal request is made.
struct Held {
  // Held by pointer because RawConnection can be neither copied nor moved, while the vector must
  // be able to grow.
  std::vector<std::unique_ptr<RawConnection>> raw;
  std::vector<std::unique_ptr<h2::Client>> h2;
};

// The attack puts its connections into Held, which keeps them open through the normal request, and
// verify then looks at how they ended. An ASSERT that fails inside either function leaves only
// that function; the runner carries on with the row.
struct Row {
  const char* name;
  std::function<void(LanFixture&, Held&)> attack;
  std::function<void(Held&)> verify;  // after the normal request
};

// Carries the credential, so the rows that stall a reader stall it on the large answer and not on
// a short 401.
std::string get(std::string_view target, const LanFixture& server) {
  return raw_request("GET", target,
                     {{"Host", "localhost"}, {"Authorization", "Bearer " + server.state.capabilities.control_capability}});
}

// Readable directly because the server runs in this process; the values change under its threads,
// so checks for zero poll with wait_until.
const http::HeldCounters& counters() { return http::held_counters(); }

size_t open_descriptors() {
  // Listing the directory itself takes a descriptor, which is counted in each call alike and so
  // cancels out when two counts are compared.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// An HTTP/2 connection past its preface (the server's SETTINGS are acknowledged as
// status_of meets them).
std::unique_ptr<h2::Client> h2_client(const LanFixture& s, const std::vector<std::pair<uint16_t, uint32_t>>& settings = {}) {
  auto c = std::make_unique<h2::Client>(s.port);
  EXPECT_TRUE(c->send(h2::preface(settings)));
  return c;
}

// The rows are sized for the limits the runner sets: writes time out after 300 ms, reads after 1
// s, with at most 64 connections in all and 48 per peer. Changing one of those means recomputing
// the counts and sleeps here.
std::vector<Row> rows() {
  std::vector<Row> r;
  r.push_back({"a reader that never reads a plain answer",
               [](LanFixture& s, Held& held) {
                 // The 4 KiB receive buffer makes the kernel's buffers fill long before the 32 MiB
                 // answer has gone out, so the server's write really stalls.
                 held.raw.push_back(std::make_unique<RawConnection>(s.port, 4096));
                 ASSERT_TRUE(held.raw.back()->send(get("/api/probe-big", s)));
                 std::this_thread::sleep_for(3s);  // ten write deadlines
               },
               [](Held& held) {
                 // Reading starts only now and collects what the kernel still had buffered. A
                 // count below the full 32 MiB together with the close shows that the answer was
                 // cut off and not merely delivered late.
                 auto [bytes, closed] = drain(held.raw[0]->fd(), 5s);
                 EXPECT_TRUE(closed) << "the stalled answer's connection stayed open";
                 EXPECT_LT(bytes, kProbeBigSize) << "the whole answer was kept for the stalled reader";
               }});
  r.push_back({"a reader that never reads an answer sent in pieces",
               [](LanFixture& s, Held& held) {
                 for (int i = 0; i < 10; ++i) {
                   held.raw.push_back(std::make_unique<RawConnection>(s.port, 4096));
                   ASSERT_TRUE(held.raw.back()->send(get("/api/probe-pieces", s)));
                 }
                 // More than six write deadlines of 300 ms, so all ten answers should have been
                 // given up before the first one is drained.
                 std::this_thread::sleep_for(2s);
               },
               [](Held& held) {
                 for (auto& c : held.raw) {
                   auto [bytes, closed] = drain(c->fd(), 3s);
                   EXPECT_TRUE(closed) << "a stalled chunked answer had no write deadline";
                   EXPECT_LT(bytes, kProbeBigSize);
                 }
               }});
  r.push_back({"slow headers",
               [](LanFixture& s, Held& held) {
                 for (int i = 0; i < 20; ++i) {
                   held.raw.push_back(std::make_unique<RawConnection>(s.port));
                   // The text stops inside the name of the Host header, so the server can neither
                   // route nor refuse the request; only its read timeout of 1 s can end the wait,
                   // within the 3 s allowed below.
                   ASSERT_TRUE(held.raw.back()->send("GET / HTTP/1.1\r\nHo"));
                 }
               },
               [](Held& held) {
                 for (auto& c : held.raw) EXPECT_TRUE(c->peer_closed(3s)) << "a half-sent header held its connection";
               }});
  r.push_back({"a slow body after a 401",
               [](LanFixture& s, Held& held) {
                 for (int i = 0; i < 20; ++i) {
                   held.raw.push_back(std::make_unique<RawConnection>(s.port));
                   // No credential is sent, so the 401 can be decided from the headers alone. Of
                   // the 10,000,000 bytes announced, at most 6 KiB ever come: 1 KiB here and five
                   // more pieces below.
                   ASSERT_TRUE(held.raw.back()->send("POST /api/probe-body HTTP/1.1\r\nHost: localhost\r\n"
                                                     "Content-Length: 10000000\r\n\r\n" +
                                                     std::string(1024, 'x')));
                 }
                 // A piece now and then, well inside the read timeout each time.
                 for (int round = 0; round < 5; ++round) {
                   std::this_thread::sleep_for(300ms);
                   // The result is ignored on purpose: the server may already have closed the
                   // connection, which is the outcome the row wants.
                   for (auto& c : held.raw) c->send(std::string(1024, 'x'));
                 }
               },
               [](Held& held) {
                 for (auto& c : held.raw) {
                   // The 401 was sent while the pieces were still going out; it is read from the
                   // socket only now, and the close is expected after it.
                   auto reply = c->read_reply(false, 1s);
                   ASSERT_TRUE(reply.has_value());
                   EXPECT_EQ(reply->status, 401);
                   EXPECT_EQ(reply->header("connection"), "close");
                   EXPECT_TRUE(c->peer_closed(3s)) << "the body of a refused request was read on";
                 }
               }});
  r.push_back({"idle connections past the cap",
               [](LanFixture& s, Held& held) {
                 // All come from one loopback address, so the per-peer bound of 48 is met before
                 // the total of 64: a hundred connections mean that at least 52 must go.
                 for (int i = 0; i < 100; ++i) {
                   held.raw.push_back(std::make_unique<RawConnection>(s.port));
                   ASSERT_GE(held.raw.back()->fd(), 0);
                 }
                 // Gives the server time to accept and evict, yet stays well under the 1 s read
                 // timeout, because the newest connection is later expected to be open still.
                 std::this_thread::sleep_for(200ms);
               },
               [](Held& held) {
                 EXPECT_TRUE(held.raw.front()->peer_closed(2s)) << "the oldest idle connection was kept";
                 EXPECT_FALSE(held.raw.back()->peer_closed(200ms)) << "a newcomer was refused";
               }});
  r.push_back({"HTTP/2: a header block of references to one large table entry",
               [](LanFixture& s, Held& held) {
                 held.h2.push_back(h2_client(s));
                 h2::Client& c = *held.h2.back();
                 // The last field is sent with indexing, so the decoder stores its 4000-byte value
                 // in the dynamic table, where one byte can refer to it.
                 const std::string first = h2::request_block("GET", "/", {{"host", "localhost"}}) +
                                           h2::hpack_literal("x-a", std::string(4000, 'a'), /*index=*/true);
                 // Without the end-of-headers flag the block stays open, and only CONTINUATION
                 // frames of the same stream may follow.
                 ASSERT_TRUE(c.send(h2::frame(h2::kHeaders, 0, 1, first)));
                 // 0xbe: the first entry of the dynamic table, 4 KiB decoded for one byte.
                 const std::string refs(16 * 1024, '\xbe');
                 int64_t most = 0;
                 // Each frame holds 16,384 references, so 18 of them are 288 KiB on the wire but
                 // would decode to more than 1 GB (294,912 times some 4000 bytes). A failing send
                 // ends the loop early and is no error: the server is expected to close on the
                 // way.
                 for (int i = 0; i < 18; ++i) {
                   if (!c.send(h2::frame(h2::kContinuation, 0, 1, refs))) break;
                   // Sampled after each frame, since a look at the end would miss a peak that was
                   // freed when the connection closed.
                   most = std::max(most, counters().header_bytes.load());
                 }
                 EXPECT_LE(most, 64 * 1024) << "decoded headers were kept past the header limit";
                 EXPECT_TRUE(c.peer_closed(3s)) << "the connection survived the attack on its compression state";
               },
               [](Held&) {
                 // The bytes are released on the server's own threads, a little after the client
                 // has seen the close, so the check polls.
                 EXPECT_TRUE(wait_until([] { return counters().header_bytes.load() == 0; }, 3s));
               }});
  r.push_back({"HTTP/2: a header list past the limit",
               [](LanFixture& s, Held& held) {
                 held.h2.push_back(h2_client(s));
                 h2::Client& c = *held.h2.back();
                 std::string block = h2::request_block("GET", "/", {{"host", "localhost"}});
                 // Eighteen values of 4000 bytes come to 72,000, past the 64 KiB header limit. The
                 // block is cut into pieces of 16,000 because a frame may carry at most 16,384
                 // bytes by default; only the last piece ends the headers.
                 for (int i = 0; i < 18; ++i) block += h2::hpack_literal("x-" + std::to_string(i), std::string(4000, 'v'));
                 ASSERT_TRUE(c.send(h2::frame(h2::kHeaders, h2::kEndStream, 1, block.substr(0, 16000)) +
                                    h2::frame(h2::kContinuation, 0, 1, block.substr(16000, 16000)) +
                                    h2::frame(h2::kContinuation, 0, 1, block.substr(32000, 16000)) +
                                    h2::frame(h2::kContinuation, 0, 1, block.substr(48000, 16000)) +
                                    h2::frame(h2::kContinuation, h2::kEndHeaders, 1, block.substr(64000))));
                 // The refusal is for the stream alone. The server must still have decoded the
                 // whole block, or its compression state would no longer match the client's for
                 // streams 3 and 5.
                 EXPECT_EQ(c.status_of(1, 2s), 431);
                 // Too many fields, each small.
                 std::string many = h2::request_block("GET", "/", {{"host", "localhost"}});
                 // Small in bytes, 400 times 34 or 13,600 even with the 32 bytes that HTTP/2
                 // counts for each field, so it is the number of fields that gets refused.
                 for (int i = 0; i < 400; ++i) many += h2::hpack_literal("x", "1");
                 ASSERT_TRUE(c.send(h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 3, many)));
                 EXPECT_EQ(c.status_of(3, 2s), 431);
                 // The connection goes on.
                 ASSERT_TRUE(c.send(h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 5,
                                              h2::request_block("GET", "/", {{"host", "localhost"}}))));
                 EXPECT_EQ(c.status_of(5, 2s), 200);
               },
               [](Held&) {}});
  r.push_back({"HTTP/2: request bodies sent before the Host and access checks",
               [](LanFixture& s, Held& held) {
                 // A stream's whole window, never more: the peer keeps to flow control.
                 const std::string piece(16383, 'b');
                 int64_t most = 0;
                 for (int conn = 0; conn < 2; ++conn) {
                   held.h2.push_back(h2_client(s));
                   h2::Client& c = *held.h2.back();
                   for (uint32_t i = 0; i < 100; ++i) {
                     const uint32_t id = 1 + 2 * i;
                     // A foreign Host, or ours without a credential.
                     const bool foreign = i % 2;
                     std::string out = h2::frame(
                         h2::kHeaders, h2::kEndHeaders, id,
                         h2::request_block("POST", "/api/probe-body", {{"host", foreign ? "evil.example" : "localhost"}}));
                     // Four pieces of 16,383 bytes make 65,532, three short of the default stream
                     // window of 65,535.
                     for (int k = 0; k < 4; ++k) out += h2::frame(h2::kData, 0, id, piece);
                     ASSERT_TRUE(c.send(out));
                     // Taken right after the send, while the bodies may still be held; once the
                     // answer has arrived they could be gone already.
                     most = std::max(most, counters().body_bytes.load());
                     // Odd i, such as streams 3 and 7, carry the foreign Host and get 421; even i
                     // have the right Host but no credential and get 401. Waiting for each answer
                     // keeps the streams one after another.
                     ASSERT_EQ(c.status_of(id, 2s), foreign ? 421 : 401);
                   }
                 }
                 // Allows one stream's window of 64 KiB for each of the two connections.
                 EXPECT_LE(most, 2 * 64 * 1024) << "bodies were kept before their requests were checked";
               },
               [](Held&) {
                 EXPECT_TRUE(wait_until([] { return counters().body_bytes.load() == 0; }, 3s));
                 // The refused streams were answered and, after a short linger for the
                 // bodies still coming, closed.
                 EXPECT_TRUE(wait_until([] { return counters().h2_streams.load() == 0; }, 3s))
                     << counters().h2_streams.load() << " streams still open";
               }});
  r.push_back({"HTTP/2: file streams whose window stays shut",
               [](LanFixture& s, Held& held) {
                 // Taken before any connection of this row. The allowance added below is 22 socket
                 // ends, 88 files and 16 spare, or 126 descriptors more than now.
                 const size_t before = open_descriptors();
                 for (int conn = 0; conn < 11; ++conn) {
                   // With an initial window of zero the server may send response headers but not a
                   // byte of the body, so a file opened for an answer stays open until a deadline
                   // ends it.
                   held.h2.push_back(h2_client(s, {{h2::kInitialWindowSize, 0}}));
                   std::string out;
                   for (uint32_t i = 0; i < 100; ++i)
                     out += h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 1 + 2 * i,
                                      h2::request_block("GET", "/probe-file", {{"host", "localhost"}}));
                   ASSERT_TRUE(held.h2.back()->send(out));
                 }
                 // Long enough for the requests to arrive, but only half the 300 ms write
                 // deadline, so the files are counted before the server starts to reset the
                 // streams.
                 std::this_thread::sleep_for(150ms);
                 // Eleven connections ask for 1100 files together, of which at most 8 per
                 // connection, 88 in all, may be open at once.
                 EXPECT_LE(counters().file_bodies.load(), 11 * 8) << "file streams past the per-connection bound";
                 // Both ends of each connection are in this process.
                 EXPECT_LE(open_descriptors(), before + 2 * 11 + 11 * 8 + 16);
               },
               [](Held&) {
                 // Reset once the write deadline passed without window: every file closed.
                 EXPECT_TRUE(wait_until([] { return counters().file_bodies.load() == 0; }, 3s))
                     << counters().file_bodies.load() << " file answers still open";
               }});
  r.push_back({"HTTP/2 and HTTP/1.1 holders without a credential, past the cap",
               [](LanFixture& s, Held& held) {
                 // Per peer: 48. A third each: a header block never finished, an answer
                 // whose window stays shut, and a body that stops after a 401.
                 for (int i = 0; i < 16; ++i) {
                   held.h2.push_back(h2_client(s));
                   // No end-of-headers flag, so the server keeps waiting for the rest of the
                   // block.
                   ASSERT_TRUE(held.h2.back()->send(h2::frame(h2::kHeaders, 0, 1,
                                                              h2::request_block("GET", "/", {{"host", "localhost"}}))));
                 }
                 for (int i = 0; i < 16; ++i) {
                   held.h2.push_back(h2_client(s, {{h2::kInitialWindowSize, 0}}));
                   ASSERT_TRUE(held.h2.back()->send(h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 1,
                                                              h2::request_block("GET", "/", {{"host", "localhost"}}))));
                 }
                 for (int i = 0; i < 16; ++i) {
                   held.raw.push_back(std::make_unique<RawConnection>(s.port));
                   // Two bytes of the 10,000,000 announced, then silence.
                   ASSERT_TRUE(held.raw.back()->send("POST /api/probe-body HTTP/1.1\r\nHost: localhost\r\n"
                                                     "Content-Length: 10000000\r\n\r\nxx"));
                 }
                 // Short of the 300 ms write deadline, so the newcomers meet a full house and not
                 // places freed by timeouts.
                 std::this_thread::sleep_for(100ms);
                 // Newcomers get in at once, each past the cap.
                 for (int i = 0; i < 20; ++i) {
                   // Comes from the same address as the 48 holders, so the server can let it in
                   // only by closing one of them.
                   auto reply = http_exchange(s.port, raw_request("GET", "/", {{"Host", "localhost"}}));
                   ASSERT_TRUE(reply.has_value()) << "newcomer " << i << " was refused";
                   EXPECT_EQ(reply->status, 200);
                 }
                 EXPECT_TRUE(wait_until([] { return counters().connections.load() <= 48; }, 2s))
                     << counters().connections.load() << " connections: evicted ones stayed open";
               },
               [](Held& held) {
                 size_t closed = 0;
                 // peer_closed adds 0 or 1. The sum covers the 32 HTTP/2 holders; the HTTP/1.1
                 // ones are not counted.
                 for (auto& c : held.h2) closed += c->peer_closed(2s);
                 EXPECT_GE(closed, 16u) << "evicted HTTP/2 connections were left open after GOAWAY";
               }});
  return r;
}

TEST(LanHostile, NormalRequestsAreAnsweredAfterEachAttack) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    LanFixtureOptions o;
    // The deadlines are shortened so that each row can outlast them several times within a few
    // seconds.
    o.connection.write_timeout = 300ms;
    o.connection.read_timeout = 1s;
    o.connection.max_connections = 64;
    o.connection.max_per_peer = 48;
    LanFixture server(o);
    // Declared after the server and so destroyed before it: the clients' sockets close first, and
    // the shutdown does not have to wait for connections the row still holds.
    Held held;
    row.attack(server, held);
    // The best of three tries while the attack holds: a preempted test thread slows one
    // try under load, a server the attack starves slows every one.
    auto best = Clock::duration::max();
    // Starting from the largest duration makes the first try certain to run; the loop stops at the
    // first answer that took under 100 ms.
    for (int attempt = 0; attempt < 3 && best >= 100ms; ++attempt) {
      const auto start = Clock::now();
      auto reply = http_exchange(server.port, raw_request("GET", "/", {{"Host", "localhost"}}));
      best = std::min(best, Clock::now() - start);
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 200);
    }
    EXPECT_LT(best, 100ms);
    // Runs while the connections are still open, because it reads from them how the server ended
    // each one.
    row.verify(held);
  }
}

// A route that throws what is no std::exception: its request is answered 500, and its
// connection serves the next one, over both protocols.
TEST(LanHostile, ForeignThrowInARouteAnswers500) {
  LanFixture server;
  const std::string bearer = "Bearer " + server.state.capabilities.control_capability;
  RawConnection c(server.port);
  // Both requests use one connection and the throwing route goes first, so the 200 for "/" also
  // proves that the connection outlived the exception.
  for (const char* target : {"/api/probe-throw", "/"}) {
    ASSERT_TRUE(c.send(raw_request("GET", target, {{"Host", "localhost"}, {"Authorization", bearer}})));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply.has_value()) << target;
    EXPECT_EQ(reply->status, std::string_view(target) == "/" ? 200 : 500) << target;
  }
  auto h2c = h2_client(server);
  // Both streams go out in one write. The 200 on stream 3 shows that the throw on stream 1 stayed
  // within its own stream.
  ASSERT_TRUE(h2c->send(h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 1,
                                  h2::request_block("GET", "/api/probe-throw", {{"authorization", bearer}})) +
                        h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 3, h2::request_block("GET", "/", {}))));
  EXPECT_EQ(h2c->status_of(1, 10s), 500);
  EXPECT_EQ(h2c->status_of(3, 10s), 200);
}

// A preface whose first segment holds a byte or two is still HTTP/2.
TEST(LanHostile, PrefaceInPieces) {
  LanFixture server;
  // The cuts leave "P", "PR" and "PRI *" in the first segment. The first could still begin a POST,
  // so the server has to wait for more bytes before it chooses a protocol.
  for (size_t first : {1, 2, 5}) {
    SCOPED_TRACE(first);
    h2::Client c(server.port);
    const std::string preface = h2::preface();
    ASSERT_TRUE(c.send(preface.substr(0, first)));
    // Without the pause the two writes could arrive as one segment, and the split would not be
    // tested.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.send(preface.substr(first)));
    // An HTTP/2 server's first frame must be SETTINGS, so its type tells which protocol was
    // chosen.
    auto f = c.next(3s);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, h2::kSettings) << "answered as HTTP/1.1";
  }
  // "P" that goes on as HTTP/1.1.
  RawConnection c(server.port);
  ASSERT_TRUE(c.send("P"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.send("OST /api/probe-body HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply.has_value());
  // The 401 shows that the held-back "P" was joined to the rest: the request was read as a POST to
  // a route that wants a credential.
  EXPECT_EQ(reply->status, 401);
}

// A body with a Transfer-Encoding that does not end in chunked has no known end: 400 and
// close, never the body taken for a next request.
TEST(LanHostile, TransferEncodingNotEndingInChunked) {
  LanFixture server;
  const char* codings[] = {"gzip", "chunked, gzip", "identity"};
  for (const char* coding : codings) {
    SCOPED_TRACE(coding);
    RawConnection c(server.port);
    // A complete request in the place of the body: if the server took the bytes after the blank
    // line for a new request, a second answer would follow instead of the close.
    const std::string smuggled = raw_request("GET", "/api/probe-query?limit=7", {{"Host", "localhost"}});
    ASSERT_TRUE(c.send("POST /whatever HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: " + std::string(coding) +
                       "\r\n\r\n" + smuggled));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(c.peer_closed(3s)) << "the body was read as the next request";
  }
  // Chunked last is still a body.
  RawConnection ok(server.port);
  // One chunk of one byte, then the empty last chunk, so the body's end is known although gzip is
  // listed too. The path is the same as above and gets 200 here, so the 400s come from the coding
  // and not from the path.
  ASSERT_TRUE(ok.send("POST /whatever HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                      "1\r\nx\r\n0\r\n\r\n"));
  auto reply = ok.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace vm::test
