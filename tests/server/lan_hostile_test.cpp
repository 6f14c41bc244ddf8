// Hostile clients, one per row: each attacks the server, then a normal request must be
// answered at once, and the hostile connections end as the row says.
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "server/http_client.h"
#include "server/lan_fixture.h"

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
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return {total, true};
    total += static_cast<size_t>(n);
  }
  return {total, false};
}

using Held = std::vector<std::unique_ptr<RawConnection>>;

struct Row {
  const char* name;
  std::function<void(LanFixture&, Held&)> attack;
  std::function<void(Held&)> verify;  // after the normal request
};

std::string get(std::string_view target, const LanFixture& server) {
  return raw_request("GET", target,
                     {{"Host", "localhost"}, {"Authorization", "Bearer " + server.state.capabilities.control_capability}});
}

std::vector<Row> rows() {
  std::vector<Row> r;
  r.push_back({"a reader that never reads a plain answer",
               [](LanFixture& s, Held& held) {
                 held.push_back(std::make_unique<RawConnection>(s.port, 4096));
                 ASSERT_TRUE(held.back()->send(get("/api/probe-big", s)));
                 std::this_thread::sleep_for(3s);  // ten write deadlines
               },
               [](Held& held) {
                 auto [bytes, closed] = drain(held[0]->fd(), 5s);
                 EXPECT_TRUE(closed) << "the stalled answer's connection stayed open";
                 EXPECT_LT(bytes, kProbeBigSize) << "the whole answer was kept for the stalled reader";
               }});
  r.push_back({"slow headers",
               [](LanFixture& s, Held& held) {
                 for (int i = 0; i < 20; ++i) {
                   held.push_back(std::make_unique<RawConnection>(s.port));
                   ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\nHo"));
                 }
               },
               [](Held& held) {
                 for (auto& c : held) EXPECT_TRUE(c->peer_closed(3s)) << "a half-sent header held its connection";
               }});
  r.push_back({"idle connections past the cap",
               [](LanFixture& s, Held& held) {
                 for (int i = 0; i < 100; ++i) {
                   held.push_back(std::make_unique<RawConnection>(s.port));
                   ASSERT_GE(held.back()->fd(), 0);
                 }
                 std::this_thread::sleep_for(200ms);
               },
               [](Held& held) {
                 EXPECT_TRUE(held.front()->peer_closed(2s)) << "the oldest idle connection was kept";
                 EXPECT_FALSE(held.back()->peer_closed(200ms)) << "a newcomer was refused";
               }});
  return r;
}

TEST(LanHostile, NormalRequestsAreAnsweredAfterEachAttack) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    LanFixtureOptions o;
    o.connection.write_timeout = 300ms;
    o.connection.read_timeout = 1s;
    o.connection.max_connections = 64;
    o.connection.max_per_peer = 48;
    LanFixture server(o);
    Held held;
    row.attack(server, held);
    const auto start = Clock::now();
    auto reply = http_exchange(server.port, raw_request("GET", "/", {{"Host", "localhost"}}));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_LT(took, 100ms);
    row.verify(held);
  }
}

// A body with a Transfer-Encoding that does not end in chunked has no known end: 400 and
// close, never the body taken for a next request.
TEST(LanHostile, TransferEncodingNotEndingInChunked) {
  LanFixture server;
  const char* codings[] = {"gzip", "chunked, gzip", "identity"};
  for (const char* coding : codings) {
    SCOPED_TRACE(coding);
    RawConnection c(server.port);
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
  ASSERT_TRUE(ok.send("POST /whatever HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                      "1\r\nx\r\n0\r\n\r\n"));
  auto reply = ok.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace vm::test
