// The server task's life: the one-shot stop (sent or dropped), graceful finishing of
// open exchanges, the generation guard on the running record, a listener that cannot
// be adopted, descriptors that children would not inherit, and every socket closed at
// the process's exit.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/http/connection_state.h"
#include "server/http/server.h"
#include "server/http_client.h"
#include "server/lan_fixture.h"
#include "support/wait.h"

namespace vm::test {
namespace {

using namespace std::chrono_literals;

// The desktop's event stream, its head read into `got`.
bool open_event_stream(LanFixture& server, RawConnection& stream, std::string& got) {
  return stream.send(raw_request("GET", "/api/sse?desktop=" + server.state.capabilities.desktop_sse_capability,
                                 {{"Host", "127.0.0.1"}})) &&
         stream.read_until(got, "\r\n\r\n", 5s);
}

// A stream finds its client gone only when it writes: publishes until the task ends.
bool publish_until_finished(LanFixture& server, std::chrono::milliseconds publishing) {
  wait_until(
      [&] {
        if (server.finished()) return true;
        server.state.bus.send("x");
        return false;
      },
      publishing);
  return server.wait_finished(5s);
}

TEST(LanLife, StopsWhenSignalledOrWhenSenderIsDropped) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "fired");
    LanFixture server;
    ASSERT_TRUE(http_exchange(server.port, raw_request("GET", "/", {{"Host", "localhost"}})));
    auto taken = server.state.control->take_shutdown();
    if (drop) {
      taken.reset();
      server.sender.reset();
    } else {
      taken->fire();
    }
    ASSERT_TRUE(server.wait_finished(5s));
    EXPECT_FALSE(server.state.control->is_running());
    RawConnection late(server.port);
    EXPECT_LT(late.fd(), 0) << "still accepting after the stop";
  }
}

TEST(LanLife, LeavesARecordOfAnotherGeneration) {
  LanFixture server;
  const uint64_t later = server.state.control->set_running(server.state.capabilities, 6601);
  ASSERT_NE(later, server.generation);
  ASSERT_TRUE(server.stop());
  auto rec = server.state.control->running();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->generation, later);
}

TEST(LanLife, GracefulStopFinishesTheExchangeAndClosesIdleConnections) {
  LanFixture server;
  RawConnection idle(server.port);
  ASSERT_TRUE(idle.send(raw_request("GET", "/", {{"Host", "localhost"}})));
  ASSERT_TRUE(idle.read_reply());
  RawConnection busy(server.port);
  const int slow_before = slow_probes_entered();
  ASSERT_TRUE(busy.send(raw_request("GET", "/api/probe-slow",
                                    {{"Host", "localhost"},
                                     {"Authorization", "Bearer " + server.state.capabilities.control_capability}})));
  // A request not yet read would make the connection an idle one.
  ASSERT_TRUE(wait_until([&] { return slow_probes_entered() > slow_before; }, 10s));
  server.sender.reset();
  server.state.control->take_shutdown()->fire();
  EXPECT_TRUE(idle.peer_closed(2s));
  auto reply = busy.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "slow");
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(server.wait_finished(5s));
}

TEST(LanLife, AnOpenEventStreamKeepsServingUntilTheClientLeaves) {
  LanFixture server;
  RawConnection stream(server.port);
  std::string got;
  ASSERT_TRUE(open_event_stream(server, stream, got));
  server.stop(0ms);
  EXPECT_FALSE(server.wait_finished(300ms));
  // Serving has not ended, so the task has not cleared the record yet.
  EXPECT_TRUE(server.state.control->is_running());
  server.state.bus.send("after stop");
  ASSERT_TRUE(stream.read_until(got, "data: after stop\n\n", 5s));
  stream.close();
  // The stream notices the departure at its next write: publish once more.
  EXPECT_TRUE(publish_until_finished(server, 1s));
}

// At the process's exit even an answer that never ends (a stream, or a read of a share
// that stopped answering) lets go of its socket, and the port is free for the next start.
TEST(LanLife, AtExitEverySocketIsClosedNowAndThePortIsFree) {
  LanFixture server;
  RawConnection stream(server.port);
  std::string got;
  ASSERT_TRUE(open_event_stream(server, stream, got));
  RawConnection idle(server.port);
  ASSERT_TRUE(idle.send(raw_request("GET", "/", {{"Host", "localhost"}})));
  ASSERT_TRUE(idle.read_reply());
  server.state.control->take_shutdown()->fire();
  EXPECT_TRUE(http::close_sockets_now(5s));
  EXPECT_TRUE(stream.peer_closed(2s));
  EXPECT_TRUE(idle.peer_closed(2s));
  Result<int> again = http::bind_listener(boost::asio::ip::make_address("127.0.0.1"), server.port);
  ASSERT_TRUE(again.ok()) << again.error().outer();
  ::close(*again);
  // The stream's task notices at its next write.
  EXPECT_TRUE(publish_until_finished(server, 5s));
}

TEST(LanLife, ListenerThatCannotBeAdopted) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  ::close(pipefd[1]);
  auto control = std::make_shared<ServerControl>();
  const uint64_t gen = control->set_running({}, 6600);
  auto signal = make_shutdown_signal();
  LanServerState state;
  state.control = control;
  boost::asio::io_context ioc;
  bool done = false;
  testing::internal::CaptureStderr();
  boost::asio::co_spawn(ioc, run_lan_server(pipefd[0], build_lan_router(state), std::move(signal.receiver), control, gen),
                        [&](std::exception_ptr) { done = true; });
  ioc.run_for(5s);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(done);
  EXPECT_EQ(err.rfind("LAN server failed to start: ", 0), 0u) << err;
  EXPECT_FALSE(control->is_running());
  EXPECT_EQ(::fcntl(pipefd[0], F_GETFD), -1) << "the descriptor was not closed";
}

TEST(LanLife, DescriptorsAreCloseOnExec) {
  auto fd = http::bind_listener(boost::asio::ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(*fd, F_GETFL) & O_NONBLOCK);
  ::close(*fd);

  LanFixture server;
  RawConnection c(server.port);
  ASSERT_TRUE(c.send(raw_request("GET", "/", {{"Host", "localhost"}})));
  ASSERT_TRUE(c.read_reply());
  // Every socket the server holds (listener and the accepted connection) is close-on-exec.
  int sockets = 0;
  for (int i = 3; i < 1024; ++i) {
    if (i == c.fd()) continue;
    char link[64];
    std::string path = "/proc/self/fd/" + std::to_string(i);
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0 || std::string_view(link, static_cast<size_t>(n)).substr(0, 7) != "socket:") continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(i, F_GETFD) & FD_CLOEXEC) << "fd " << i;
  }
  EXPECT_GE(sockets, 2);
}

TEST(LanLife, PriorKnowledgePrefaceIsHandedToTheHttp2Front) {
  LanFixtureOptions o;
  o.connection.http2 = [](std::shared_ptr<http::ConnectionState> conn, std::string read, http::RouterHandle router,
                          std::shared_ptr<const http::ConnectionOptions>) -> boost::asio::awaitable<void> {
    std::string reply = std::string(router ? "router;" : "none;") + read;
    co_await boost::asio::async_write(conn->socket, boost::asio::buffer(reply), boost::asio::use_awaitable);
  };
  LanFixture server(o);
  RawConnection h2(server.port);
  ASSERT_TRUE(h2.send(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")));
  std::string got;
  EXPECT_TRUE(h2.read_until(got, "SM\r\n\r\n", 5s));
  EXPECT_EQ(got, "router;PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  // HTTP/1.1 on the same server is unaffected.
  auto reply = http_exchange(server.port, raw_request("GET", "/favicon.svg", {{"Host", "localhost"}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("content-type"), "image/svg+xml");
}

TEST(LanLife, NoFreePort) {
  auto first = http::bind_listener(boost::asio::ip::make_address("0.0.0.0"), 0);
  ASSERT_TRUE(first.ok());
  const uint16_t port = *http::local_port(*first);
  // SO_REUSEADDR does not let a second listener bind a port that is listening.
  auto r = bind_lan_listener(port, port);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outer(),
            "no free port in " + std::to_string(port) + "\u2013" + std::to_string(port) + " for the LAN server");
  ::close(*first);
}

}  // namespace
}  // namespace vm::test
