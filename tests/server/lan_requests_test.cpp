// One table of requests against the real router over a real socket: Host check,
// access (header, cookie, query), cross-origin rules, 405, body and query rejections,
// HEAD and the front-end fallback.
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "server/http_client.h"
#include "server/request_table.h"
#include "server/lan_fixture.h"

namespace vm::test {
namespace {


// Rows run in table order against one server, so a row must leave nothing behind that changes a
// later answer. A missing reply ends the test at once, while a wrong status, header or body only
// marks its row, named by the trace.
TEST(LanRequests, Table) {
  LanFixture server;
  const auto& caps = server.state.capabilities;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<std::string, std::string>> headers;
    // Rows are written with placeholders such as {control}, because the capabilities are known
    // only once the fixture exists.
    for (const auto& [k, v] : row.headers) headers.emplace_back(k, fill(v, caps));
    std::optional<std::string_view> body;
    if (row.body) body = *row.body;
    // A reply to HEAD announces a length but carries no body, so the reader has to be told not to
    // wait for one.
    const bool head = std::string_view(row.method) == "HEAD";
    auto reply = http_exchange(server.port, raw_request(row.method, fill(row.target, caps), headers, body), head);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, row.status);
    for (const auto& [name, value] : row.expect_headers) {
      if (value) {
        EXPECT_EQ(reply->header(name).value_or("<absent>"), fill(*value, caps)) << name;
        // Looking up a value would not reveal a header that was sent twice, so the count is
        // checked as well.
        EXPECT_EQ(reply->count(name), 1) << name;
      } else {
        EXPECT_FALSE(reply->header(name).has_value()) << name;
      }
    }
    if (row.expect_body) {
      EXPECT_EQ(reply->body, fill(*row.expect_body, caps));
    }
    if (row.body_prefix) {
      EXPECT_EQ(reply->body.substr(0, row.body_prefix->size()), *row.body_prefix) << reply->body;
    }
  }
}

// Asking twice must give the same cookie: a second tab's request may not invalidate what the first
// one holds. The cookie alone must then admit a request without a bearer.
TEST(LanRequests, AccessCookieIsStableAndAdmits) {
  LanFixture server;
  const auto& caps = server.state.capabilities;
  auto access = raw_request("POST", "/api/access", {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + caps.control_capability}});
  auto first = http_exchange(server.port, access);
  auto second = http_exchange(server.port, access);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->status, 204);
  EXPECT_EQ(first->header("set-cookie"), second->header("set-cookie"));
  // The browser sends back the name=value part.
  std::string cookie = *first->header("set-cookie");
  // Cuts "name=value; Path=/..." at the first semicolon; the attributes are instructions to the
  // browser and are not sent back.
  cookie = cookie.substr(0, cookie.find(';'));
  auto reply = http_exchange(server.port, raw_request("GET", "/api/probe-query", {{"Host", "127.0.0.1"}, {"Cookie", cookie}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(LanRequests, KeepAliveAndPipelining) {
  LanFixture server;
  RawConnection c(server.port);
  // Three requests leave in one write, so the server has to keep what it read beyond the first and
  // answer in order.
  std::string two = raw_request("GET", "/favicon.svg", {{"Host", "localhost"}}) +
                    raw_request("HEAD", "/", {{"Host", "localhost"}}) +
                    raw_request("POST", "/x", {{"Host", "localhost"}}, std::string_view("ignored body"));
  ASSERT_TRUE(c.send(two));
  auto a = c.read_reply();
  // Without the HEAD flag the reader would take the start of the third reply for this one's body.
  auto b = c.read_reply(true);
  auto d = c.read_reply();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->header("content-type"), "image/svg+xml");
  EXPECT_EQ(b->body, "");
  EXPECT_EQ(b->header("content-length"), std::to_string(kPhone.size()));
  // The fallback answers the POST without using its body; those 12 bytes must not be parsed as the
  // start of the next request.
  EXPECT_EQ(d->body, kPhone);
  // The connection is still usable after an unread body.
  ASSERT_TRUE(c.send(raw_request("GET", "/index.html", {{"Host", "localhost"}})));
  auto e = c.read_reply();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->body, kDesktopPage);
}

// The header reader parses what has come and waits for the rest, byte by byte if need
// be; a peer that ends its side halfway through a header is told 400 and closed.
TEST(LanRequests, HeadersInPiecesAndPeersThatLeaveHalfway) {
  LanFixture server;
  RawConnection c(server.port);
  const std::string request = raw_request("GET", "/favicon.svg", {{"Host", "localhost"}, {"Accept", "*/*"}});
  // The cuts fall inside the method, after it, after the target's space (3 + 1 + 12 + 1 = 17), and
  // twice within the blank line that ends the header.
  const size_t cuts[] = {1, 3, 17, request.size() - 2, request.size() - 1};
  size_t sent = 0;
  for (size_t cut : cuts) {
    ASSERT_TRUE(c.send(std::string_view(request).substr(sent, cut - sent)));
    sent = cut;
    // The pause makes it likely that each piece arrives in a read of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The final byte of the first request travels with the whole second one, so bytes past the
  // header's end must be kept.
  ASSERT_TRUE(c.send(request.substr(sent) + raw_request("HEAD", "/", {{"Host", "localhost"}})));
  auto a = c.read_reply();
  auto b = c.read_reply(true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("content-type"), "image/svg+xml");
  EXPECT_EQ(b->status, 200);

  // One half stops in the request line, the other inside a header field.
  for (std::string_view half : {std::string_view("GET /favicon.svg HT"), std::string_view("GET / HTTP/1.1\r\nHost: loc")}) {
    RawConnection gone(server.port);
    ASSERT_TRUE(gone.send(half));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::shutdown(gone.fd(), SHUT_WR);
    // Only the sending side was shut, so the client can still read the answer.
    auto reply = gone.read_reply();
    ASSERT_TRUE(reply) << half;
    EXPECT_EQ(reply->status, 400) << half;
    EXPECT_TRUE(gone.peer_closed(std::chrono::seconds(5))) << half;
  }
  // The peers that left must not have disturbed the listener.
  auto after = http_exchange(server.port, raw_request("GET", "/", {{"Host", "localhost"}}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Brackets the limit without fixing its exact value: about 20,000 bytes of header pass, about
// 100,000 get 431. A malformed request line is told apart from both with 400.
TEST(LanRequests, HeaderLimits) {
  LanFixture server;
  // Browsers with a few large cookies send more than Beast's default 8 KiB.
  auto ok = http_exchange(server.port, raw_request("GET", "/", {{"Host", "localhost"}, {"Cookie", "a=" + std::string(20000, 'x')}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto big = http_exchange(server.port, raw_request("GET", "/", {{"Host", "localhost"}, {"X-Big", std::string(100000, 'x')}}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
  auto garbage = http_exchange(server.port, "GARBAGE\x01 / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 400);
}

}  // namespace
}  // namespace vm::test
