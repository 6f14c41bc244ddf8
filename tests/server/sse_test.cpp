// The event stream over real sockets: framing, keep-alive timing, lag and resync, two
// streams, a stalled reader, HEAD and the cross-origin header.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "global_state/sse_event.h"
#include "server/http_client.h"
#include "server/lan_fixture.h"
#include "server/sse.h"
#include "support/wait.h"

namespace vm::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One open stream: the answer head, then the decoded (de-chunked) body.
class SseClient {
 public:
  // Opens the stream with the desktop capability in the query. If no complete head arrives within
  // 5 seconds, head() stays empty and the caller's checks fail on that.
  SseClient(const LanFixture& server, std::vector<std::pair<std::string, std::string>> extra = {})
      : conn_(server.port) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    conn_.send(raw_request("GET", "/api/sse?desktop=" + server.state.capabilities.desktop_sse_capability, headers));
    std::string raw;
    if (!conn_.read_until(raw, "\r\n\r\n", 5s)) return;
    auto end = raw.find("\r\n\r\n");
    head_ = raw.substr(0, end);
    // The read that completes the head may already hold the start of the body. Those bytes go to
    // the decoder, past the four of the blank line, or the first frames would be lost.
    decoder_.feed(std::string_view(raw).substr(end + 4));
  }
  const std::string& head() const { return head_; }
  // Reads until `needle` is in the body; returns the body up to and including it, and
  // keeps the rest.
  std::optional<std::string> next(std::string_view needle, std::chrono::milliseconds timeout = 5s) {
    // One deadline covers all the reads of a call, so a stream that keeps sending other data
    // cannot stretch the wait.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto& data = decoder_.data();
      // Text already decoded is searched before the socket is read, since one read can bring
      // several frames. With "data: one\n\ndata: two\n\n" held and "\n\n" wanted, this call
      // returns the first frame and the next call the second, without reading.
      if (auto p = data.find(needle); p != std::string::npos) {
        std::string out = data.substr(0, p + needle.size());
        data.erase(0, p + needle.size());
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::string raw;
      if (!conn_.read_available(raw, left)) return std::nullopt;
      decoder_.feed(raw);
    }
  }
  RawConnection& connection() { return conn_; }

 private:
  RawConnection conn_;
  std::string head_;
  ChunkDecoder decoder_;
};

// Tests wait here before they send, so that their streams are subscribed when the messages go out.
// The count must match exactly, which also lets a test wait for it to fall, as from 2 to 1 after a
// stream is closed.
bool wait_receivers(const SseBus& bus, size_t n) {
  return wait_until([&] { return bus.receiver_count() == n; }, 2500ms, 5ms);
}

TEST(SseStream, AnswerHeadAndFraming) {
  LanFixture server;
  SseClient client(server, {{"Origin", "http://localhost:5810"}});
  EXPECT_NE(client.head().find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(client.head().find("content-type: text/event-stream"), std::string::npos);
  EXPECT_NE(client.head().find("cache-control: no-cache"), std::string::npos);
  EXPECT_NE(client.head().find("access-control-allow-origin: http://localhost:5810"), std::string::npos);
  ASSERT_TRUE(wait_receivers(server.state.bus, 1));
  CastState s;
  s.device_id = "dlna:http://tv";
  s.playing = true;
  // The expected text comes from the same serializer, so this test is about the framing around the
  // JSON and not about its fields.
  const std::string json = serialize_sse_event(SseCast{s});
  sse_publish(server.state.bus, SseCast{s});
  server.state.bus.send("a\nb");
  server.state.bus.send("a\r\nb");
  EXPECT_EQ(client.next("\n\n"), "data: " + json + "\n\n");
  EXPECT_EQ(client.next("\n\n"), "data: a\ndata: b\n\n");
  EXPECT_EQ(client.next("\n\n"), "data: a\rdata: \ndata: b\n\n");
}

TEST(SseStream, KeepAliveAfterEachQuietInterval) {
  LanFixtureOptions o;
  o.sse_keep_alive = 300ms;
  LanFixture server(o);
  const auto opened = Clock::now();
  SseClient client(server);
  ASSERT_TRUE(wait_receivers(server.state.bus, 1));
  EXPECT_EQ(client.next("\n\n", 2s), ":\n\n");
  const auto first = Clock::now();
  // The interval is 300 ms but the checks ask for 250: the times are taken when the client has
  // read a frame, and a late read of one makes the gap to the next look shorter.
  EXPECT_GE(first - opened, 250ms);
  EXPECT_EQ(client.next("\n\n", 2s), ":\n\n");
  EXPECT_GE(Clock::now() - first, 250ms);
  // An event moves the next keep-alive to a full interval after it.
  std::this_thread::sleep_for(150ms);
  // This goes out about 150 ms into an interval. If events did not restart the timer, the next
  // keep-alive would follow about 150 ms later and fail the 250 ms check below.
  server.state.bus.send("e");
  EXPECT_EQ(client.next("\n\n", 2s), "data: e\n\n");
  const auto event = Clock::now();
  EXPECT_EQ(client.next("\n\n", 2s), ":\n\n");
  EXPECT_GE(Clock::now() - event, 250ms);
}

TEST(SseStream, LagGivesTheStderrLineAResyncAndTheHeldMessages) {
  LanFixtureOptions o;
  o.threads = 1;  // a held request below keeps the stream from reading meanwhile
  LanFixture server(o);
  server.state.hub->replace_session({.device_name = "Living room", .volume = 0.5});
  SseClient client(server);
  ASSERT_TRUE(wait_receivers(server.state.bus, 1));
  testing::internal::CaptureStderr();
  // The held request occupies the server's only thread until release(), and http_exchange waits
  // for its answer, so it needs a thread of its own here.
  std::thread holder([&] {
    http_exchange(server.port, raw_request("GET", "/api/probe-hold",
                                           {{"Host", "localhost"},
                                            {"Authorization", "Bearer " + server.state.capabilities.control_capability}}));
  });
  // The burst must not start before the server thread is held, or the stream would read some of it
  // and the count of lost messages would vary.
  io_hold().wait_entered();
  // The oldest messages give way: of 300 sent, m0 to m43 are lost, which is the 44 reported, and
  // the 256 from m44 to m299 are still delivered after the resync.
  for (int i = 0; i < 300; ++i) server.state.bus.send("m" + std::to_string(i));
  io_hold().release();
  holder.join();
  auto resync = client.next("\n\n");
  auto last = client.next("data: m299\n\n");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "sse: subscriber dropped 44 frames; resyncing\n");
  CastState snap = server.state.hub->snapshot();
  EXPECT_EQ(resync, "data: " + serialize_sse_event(SseResync{snap, true, 44}) + "\n\n");
  // The line above compares with the serializer's own output; this one pins the field names and
  // the count as they appear in the text.
  ASSERT_TRUE(resync->find("\"resync\":true,\"dropped\":44}") != std::string::npos);
  ASSERT_TRUE(last.has_value());
  std::string expected;
  for (int i = 44; i < 300; ++i) expected += "data: m" + std::to_string(i) + "\n\n";
  EXPECT_EQ(*last, expected);
}

// A receiver that loses texts again before it caught up is in the same lag episode:
// one line on standard error for it, however many resync events it gets.
TEST(SseStream, OneStderrLinePerLagEpisode) {
  // Bus and stream are used here without a server, so nothing reads between the steps and the test
  // decides how far behind the receiver is.
  SseBus bus;
  SseStream stream(bus.subscribe(), nullptr, 1s);
  asio::io_context ioc;
  auto burst = [&] {
    for (int i = 0; i < 300; ++i) bus.send("m" + std::to_string(i));
  };
  // The pieces up to and including the next one that starts with `prefix`.
  auto poll_until = [&](std::string_view prefix) {
    std::string got;
    // The coroutine uses locals by reference, which holds because run() below finishes it before
    // this call returns. Only the matching piece is handed back; those before it are consumed. An
    // empty result means that the stream ended first.
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto piece = co_await stream.poll_sse_frames();
        if (!piece || piece->starts_with(prefix)) {
          if (piece) got = *piece;
          co_return;
        }
      }
    }, asio::detached);
    // run() leaves the context stopped once it is out of work, so a second call would return at
    // once without restart().
    ioc.restart();
    ioc.run();
    return got;
  };
  testing::internal::CaptureStderr();
  burst();
  EXPECT_NE(poll_until("data: {").find("\"resync\":true"), std::string::npos);
  // Resync events are JSON and start with "data: {", the burst's messages with "data: m", so the
  // prefix tells them apart. Stopping at m100 leaves m101 to m299 unread, and the next burst
  // overruns the receiver again.
  poll_until("data: m100");
  burst();  // behind again before catching up
  EXPECT_NE(poll_until("data: {").find("\"resync\":true"), std::string::npos);
  poll_until("data: m299");  // caught up
  burst();
  EXPECT_NE(poll_until("data: {").find("\"resync\":true"), std::string::npos);
  const std::string err = testing::internal::GetCapturedStderr();
  // Three resyncs but two lines: the second overrun came before the receiver had caught up. The
  // first and third each lose 44 of 300.
  EXPECT_EQ(err, "sse: subscriber dropped 44 frames; resyncing\nsse: subscriber dropped 44 frames; resyncing\n");
}

TEST(SseStream, ClosingOneStreamLeavesTheOther) {
  LanFixture server;
  auto a = std::make_unique<SseClient>(server);
  SseClient b(server);
  ASSERT_TRUE(wait_receivers(server.state.bus, 2));
  server.state.bus.send("one");
  EXPECT_EQ(a->next("\n\n"), "data: one\n\n");
  EXPECT_EQ(b.next("\n\n"), "data: one\n\n");
  a.reset();
  for (int i = 0; i < 20; ++i) server.state.bus.send("n" + std::to_string(i));
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "data: n" + std::to_string(i) + "\n\n";
  // The whole text up to n19 is compared, so a lost, repeated or reordered message on the
  // remaining stream fails.
  EXPECT_EQ(b.next("data: n19\n\n"), expected);
  // The closed stream's subscription goes with it at its next write.
  EXPECT_TRUE(wait_receivers(server.state.bus, 1));
}

TEST(SseStream, AStalledReaderDoesNotHoldUpOthers) {
  LanFixture server;
  SseClient stalled(server);  // never read again
  SseClient live(server);
  ASSERT_TRUE(wait_receivers(server.state.bus, 2));
  const std::string big(16 * 1024, 'x');
  // Far more than the stalled socket's buffers hold.
  for (int i = 0; i < 400; ++i) {
    server.state.bus.send(big + std::to_string(i));
    if (i % 50 == 0) std::this_thread::sleep_for(10ms);
  }
  server.state.bus.send("last");
  // The loop sends over 6 MiB and reads neither client, so the live one may lose messages as well.
  // Only the newest is asked for, because the oldest are the ones dropped.
  EXPECT_TRUE(live.next("data: last\n\n", 10s).has_value());
}

TEST(SseStream, HeadAnswersWithoutSubscribing) {
  LanFixture server;
  auto reply = http_exchange(server.port,
                             raw_request("HEAD", "/api/sse?desktop=" + server.state.capabilities.desktop_sse_capability,
                                         {{"Host", "localhost"}}),
                             true);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("content-type"), "text/event-stream");
  // HEAD gives the status and type of the stream but must not leave a receiver on the bus, as no
  // body follows that would use it.
  EXPECT_EQ(server.state.bus.receiver_count(), 0u);
}

TEST(SseStream, NoCredentialNoStream) {
  LanFixture server;
  auto reply = http_exchange(server.port, raw_request("GET", "/api/sse", {{"Host", "localhost"}}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(server.state.bus.receiver_count(), 0u);
}

}  // namespace
}  // namespace vm::test

namespace vm::test {
namespace {

TEST(SseStream, EveryOpenStreamReceivesEachEvent) {
  LanFixtureOptions o;
  o.threads = 4;
  LanFixture server(o);
  std::vector<std::unique_ptr<SseClient>> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<SseClient>(server));
  ASSERT_TRUE(wait_receivers(server.state.bus, clients.size()));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(20ms);
    const std::string text = "event " + std::to_string(round);
    server.state.bus.send(text);
    int missing = 0;
    // Misses are counted, so a failing round gives one total and not a message per client. A
    // keep-alive that arrives in between does no harm, as next() discards what stands before the
    // wanted text.
    for (auto& c : clients) missing += c->next("data: " + text + "\n\n", 3s).has_value() ? 0 : 1;
    EXPECT_EQ(missing, 0);
  }
}

}  // namespace
}  // namespace vm::test
