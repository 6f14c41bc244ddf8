/*
 * Checks cast_connect against loopback listeners, and in particular which stage of setting up a
 * connection reports a failure. The host string is classified first, then resolved, and the
 * resulting addresses are tried over TCP in order. The TLS handshake runs inside the first write,
 * so the handshake tests expect cast_connect to succeed and the send after it to fail.
 * ConnectOptions lets a test replace the resolver or shorten a timeout without touching the rest
 * of that path.
 */
#include "castv2/connection.h"

#include <gtest/gtest.h>

#include "printers.h"
#include <netinet/in.h>
#include <sys/socket.h>

#include "castv2/tls_stream.h"
#include "castv2/virtual_connection.h"
#include "support/wait.h"
#include "tcp_listener.h"

namespace vm::castv2 {
namespace {

using namespace std::chrono_literals;
using test::TcpListener;

TEST(CastConnect, ServerNameTable) {
  struct Case {
    std::string host;
    std::optional<ServerNameKind> kind;  // nullopt: invalid dns name
  };
  // The row with 64 letters is one over the 63 that DNS allows in a label. The row with a NUL
  // passes its length, 3, because a plain literal would end at the NUL and leave the valid name
  // "a". "1.2.3" has too few parts to count as an address here, so it falls through to the name
  // rules and passes them.
  const Case cases[] = {
      {"192.168.1.20", ServerNameKind::Address},
      {"::1", ServerNameKind::Address},
      {"fe80::1", ServerNameKind::Address},
      {"living-room.local", ServerNameKind::Dns},
      {"living_room.local.", ServerNameKind::Dns},
      {"localhost", ServerNameKind::Dns},
      {"1.2.3", ServerNameKind::Dns},
      {"host name", std::nullopt},
      {"", std::nullopt},
      {"-host.local", std::nullopt},
      {"host-.local", std::nullopt},
      {"a..b", std::nullopt},
      {"[::1]", std::nullopt},
      {"caf\xc3\xa9.local", std::nullopt},
      {std::string(64, 'a') + ".local", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = classify_server_name(c.host);
    if (c.kind) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.kind);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, CastErrorKind::InvalidDnsName);
      EXPECT_EQ(cast_client_error_display(r.error()), "invalid dns name");
    }
  }
}

TEST(CastConnect, InvalidHostFailsBeforeAnySocket) {
  TcpListener listener([](int) {});
  // The trailing space makes the host neither an address nor a valid name, although the rest of it
  // would reach the listener.
  auto r = cast_connect("127.0.0.1 ", listener.port());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CastErrorKind::InvalidDnsName);
  EXPECT_EQ(listener.accepted(), 0);
}

TEST(CastConnect, RefusedConnectionGivesTheSystemText) {
  uint16_t port;
  {
    // The port comes from a listener that goes out of scope before the connect, so it is a number
    // the system just handed out and nothing is expected to answer on it.
    TcpListener closed(nullptr);
    port = closed.port();
  }
  auto r = cast_connect("127.0.0.1", port);
  ASSERT_FALSE(r.ok());
  // 111 is ECONNREFUSED on Linux, so the expected text ties this test to that platform.
  EXPECT_EQ(r.error(), (CastClientError{CastErrorKind::Io, "Connection refused (os error 111)"}));
}

// Builds the addresses that the resolver override hands back. The port is taken in host order and
// swapped here, any family other than AF_INET6 gives IPv4, and length is the size of the concrete
// struct, not of the larger storage.
SocketAddress loopback(int family, uint16_t port) {
  SocketAddress a;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
  }
  return a;
}

TEST(CastConnect, AddressesAreTriedInOrder) {
  TcpListener listener([](int) {});
  uint16_t closed_port;
  {
    TcpListener closed(nullptr);
    closed_port = closed.port();
  }
  struct Case {
    const char* name;
    std::vector<SocketAddress> addresses;
    CastResult<bool> outcome;
  };
  const Case cases[] = {
      {"IPv6 refuses, IPv4 wins",
       {loopback(AF_INET6, listener.port()), loopback(AF_INET, listener.port())}, true},
      {"refused, then the listener", {loopback(AF_INET, closed_port), loopback(AF_INET, listener.port())}, true},
      {"every address refuses: the last error",
       {loopback(AF_INET, closed_port), loopback(AF_INET, closed_port)},
       cast_fail(CastErrorKind::Io, "Connection refused (os error 111)")},
      {"no address", {}, cast_fail(CastErrorKind::Io, "could not resolve to any addresses")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asked;
    ConnectOptions options;
    // Stands in for the system resolver, so "tv.local" is never looked up. It records how it was
    // asked, and its port argument goes unused: the ports connected to are those inside
    // c.addresses, not 8009.
    options.resolve = [&](const std::string& host, uint16_t, bool numeric) -> CastResult<std::vector<SocketAddress>> {
      asked = host + (numeric ? " numeric" : " name");
      return c.addresses;
    };
    // The listener is shared by all the cases and its count keeps growing, so each case compares
    // against the count at its own start.
    const int before = listener.accepted();
    auto r = cast_connect("tv.local", 8009, options);
    EXPECT_EQ(asked, "tv.local name");
    ASSERT_EQ(r.ok(), c.outcome.ok()) << (r.ok() ? "" : r.error().text);
    if (r.ok()) {
      // The kernel can complete a connect before the listener's side has accepted it, so the count
      // is polled instead of read once.
      EXPECT_TRUE(vm::test::wait_until([&] { return listener.accepted() == before + 1; }, 10s));
      EXPECT_EQ(listener.accepted(), before + 1);
    } else {
      EXPECT_EQ(r.error(), c.outcome.error());
    }
  }
}

TEST(CastConnect, LiteralsAreResolvedNumerically) {
  TcpListener listener([](int) {});
  auto r = cast_connect("127.0.0.1", listener.port());
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto v6 = cast_connect("::1", listener.port());
  ASSERT_FALSE(v6.ok());  // nothing listens on ::1
  // An Io error, not InvalidDnsName, shows that "::1" passed classification and got as far as a
  // connect.
  EXPECT_EQ(v6.error().kind, CastErrorKind::Io);
}

TEST(CastConnect, UnknownNameIsAResolverError) {
  // The top-level name "invalid" is reserved and never resolves. Only the prefix of the text is
  // checked below, since the remainder is the resolver's own wording.
  auto r = cast_connect("no-such-host.invalid", 8009);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CastErrorKind::Io);
  EXPECT_TRUE(r.error().text.starts_with("failed to lookup address information: ")) << r.error().text;
}

// A plain TCP peer: the TLS handshake inside the first write fails with the TLS text.
TEST(CastConnect, PlainTcpPeerFailsTheFirstWrite) {
  TcpListener listener([](int fd) {
    // A TLS record starts with one type byte and two version bytes. Read that way, "HTTP" gives
    // type 'H' and version "TT", hence the expected "wrong version number".
    const char answer[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
    ::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
    // Reading the client's first bytes before returning matters: closing a socket with unread data
    // sends a reset, which could discard the answer before the client sees it.
    char buf[4096];
    ::recv(fd, buf, sizeof buf, 0);
  });
  auto c = cast_connect("127.0.0.1", listener.port());
  ASSERT_TRUE(c.ok()) << c.error().text;
  auto sent = open_virtual_connection(*c, "receiver-0");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), (CastClientError{CastErrorKind::Io, "wrong version number"}));
}

TEST(CastConnect, PeerThatClosesDuringTheHandshake) {
  TcpListener listener([](int fd) {
    // The client's hello is drained for the same reason, so that the client meets an orderly end
    // of stream and not a reset.
    char buf[4096];
    ::recv(fd, buf, sizeof buf, 0);
  });
  auto c = cast_connect("127.0.0.1", listener.port());
  ASSERT_TRUE(c.ok()) << c.error().text;
  auto sent = send_ping(*c);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), (CastClientError{CastErrorKind::Io, "unexpected eof while reading"}));
}

TEST(CastConnect, SilentPeerTimesOutTheHandshake) {
  // Declared before the listener, whose handler refers to it, so that it is destroyed after the
  // listener.
  std::atomic<bool> release{false};
  TcpListener listener([&release](int) {
    while (!release) std::this_thread::sleep_for(10ms);
  });
  ConnectOptions options;
  options.handshake_timeout = 200ms;
  auto c = cast_connect("127.0.0.1", listener.port(), options);
  ASSERT_TRUE(c.ok()) << c.error().text;
  const auto start = std::chrono::steady_clock::now();
  auto sent = open_virtual_connection(*c, "receiver-0");
  const auto took = std::chrono::steady_clock::now() - start;
  // Set before the assertions, because a failing ASSERT returns at once and would leave the
  // handler looping.
  release = true;
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), (CastClientError{CastErrorKind::Io, "timed out"}));
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
}

TEST(CastConnect, ConnectAttemptIsBounded) {
  // A listener that never accepts, with its queue full: further SYNs go unanswered.
  TcpListener listener(nullptr, 0);
  std::vector<int> fillers;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listener.port());
  // The sockets are non-blocking, so connect returns at once even when its SYN gets no answer. The
  // results are ignored: some attempts complete and fill the queue, the others stay pending.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Gives the loopback handshakes time to settle, so the queue is full before the measured
  // attempt.
  std::this_thread::sleep_for(50ms);
  ConnectOptions options;
  options.connect_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto c = cast_connect("127.0.0.1", listener.port(), options);
  const auto took = std::chrono::steady_clock::now() - start;
  // Closed before the outcome is looked at, because GTEST_SKIP returns from the test.
  for (int fd : fillers) ::close(fd);
  if (c.ok()) GTEST_SKIP() << "this kernel accepted past the backlog";
  EXPECT_EQ(c.error(), (CastClientError{CastErrorKind::Io, "timed out"}));
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace vm::castv2
