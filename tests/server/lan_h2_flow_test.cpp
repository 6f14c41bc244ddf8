// HTTP/2 flow control and file streams with the raw-frame client, which sends its bodies
// as the server's windows allow, as a conforming client does: bodies dropped with their
// streams give their window back, bodies of several streams at once all finish, and a
// connection's file streams past its bound wait for a place instead of being refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/h2_frames.h"
#include "server/lan_fixture.h"

namespace vm::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kCancel = 8;

std::string post_headers(uint32_t stream, const LanFixture& server) {
  return h2::frame(h2::kHeaders, h2::kEndHeaders, stream,
                   h2::request_block("POST", "/api/probe-body",
                                     {{"content-type", "application/json"},
                                      {"authorization", "Bearer " + server.state.capabilities.control_capability}}));
}

// Reads the server's frames until `stream` may take `bytes`.
bool wait_for_window(h2::Client& c, uint32_t stream, int64_t bytes, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (c.sendable(stream) < bytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || !c.pump(left)) return false;
  }
  return true;
}

TEST(LanHttp2Flow, UploadsResetBeforeTheirBodiesWereReadGiveTheWindowBack) {
  LanFixture server;
  h2::Client c(server.port);
  ASSERT_TRUE(c.send(h2::preface()));
  // Header block, body piece and reset in one write: the stream is gone before its
  // route can read what came. Forty of them are five times the connection's window.
  const std::string piece(8000, ' ');
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t id = 1 + 2 * i;
    ASSERT_TRUE(wait_for_window(c, id, static_cast<int64_t>(piece.size()), 5s))
        << "the connection's window stayed shut after " << i << " aborted uploads";
    std::string rst_code = {0, 0, 0, static_cast<char>(kCancel)};
    ASSERT_TRUE(c.send(post_headers(id, server) + c.data_frames(id, piece, false) +
                       h2::frame(h2::kRstStream, 0, id, rst_code)));
  }
  const std::string body = R"({"movieId":1,"positionSecs":2})";
  ASSERT_TRUE(wait_for_window(c, 81, static_cast<int64_t>(body.size()), 5s));
  ASSERT_TRUE(c.send(post_headers(81, server)));
  ASSERT_TRUE(c.send_data(81, body, true));
  EXPECT_EQ(c.status_of(81, 10s), 200);
}

TEST(LanHttp2Flow, InterleavedBodiesOnOneConnectionAllAnswered) {
  LanFixture server;
  h2::Client c(server.port);
  ASSERT_TRUE(c.send(h2::preface()));
  // Three bodies of 1.5 MB: together past what a connection's bodies may hold.
  std::string body = "[1,0,2.5]";
  body.insert(1, std::string(1500000 - body.size(), ' '));
  const std::vector<uint32_t> ids = {1, 3, 5};
  std::vector<size_t> sent(ids.size(), 0);
  for (uint32_t id : ids) ASSERT_TRUE(c.send(post_headers(id, server)));
  const auto end = Clock::now() + 60s;
  for (size_t round = 0;; ++round) {
    bool moved = false, left = false;
    // A small piece for each stream the windows admit, in turn and each round from the
    // next stream, so that the three bodies grow alike.
    for (size_t k = 0; k < ids.size(); ++k) {
      const size_t i = (round + k) % ids.size();
      if (sent[i] == body.size()) continue;
      left = true;
      const int64_t room = std::min<int64_t>(c.sendable(ids[i]), 4096);
      if (room <= 0) continue;
      const size_t n = std::min(static_cast<size_t>(room), body.size() - sent[i]);
      ASSERT_TRUE(c.send_data(ids[i], std::string_view(body).substr(sent[i], n), sent[i] + n == body.size()));
      sent[i] += n;
      moved = true;
    }
    if (!left) break;
    if (!moved) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      ASSERT_TRUE(wait.count() > 0 && c.pump(std::min(wait, std::chrono::milliseconds(10000))))
          << "no window for 10 s with " << body.size() * 3 - sent[0] - sent[1] - sent[2] << " bytes to send";
    }
  }
  for (uint32_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(c.status_of(id, 10s), 200);
  }
}

TEST(LanHttp2Flow, TwelveFileStreamsOnOneConnectionAllAnswered) {
  LanFixture server;
  h2::Client c(server.port);
  ASSERT_TRUE(c.send(h2::preface({{h2::kInitialWindowSize, 0x7fffffff}}) + h2::window_update(0, 0x7fffffff - 65535)));
  std::string out;
  for (uint32_t i = 0; i < 12; ++i)
    out += h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 1 + 2 * i,
                     h2::request_block("GET", "/probe-file", {}));
  ASSERT_TRUE(c.send(out));
  auto all_over = [&] {
    for (uint32_t i = 0; i < 12; ++i)
      if (!c.seen(1 + 2 * i).ended && !c.seen(1 + 2 * i).reset) return false;
    return true;
  };
  const auto end = Clock::now() + 60s;
  while (!all_over() && Clock::now() < end) c.pump(1s);
  for (uint32_t i = 0; i < 12; ++i) {
    const uint32_t id = 1 + 2 * i;
    SCOPED_TRACE(id);
    const h2::Seen& s = c.seen(id);
    EXPECT_FALSE(s.reset.has_value()) << "reset with code " << s.reset.value_or(0);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, kProbeFileSize);
  }
}

}  // namespace
}  // namespace vm::test
