/*
 * Opens a connection to a Cast device by trying the host's resolved addresses in order until one
 * accepts TCP. cast_connect creates the TLS session first and carries it, with the optional
 * overall deadline, through resolving and connecting; connect_one makes each attempt on a
 * non-blocking socket. The connected socket and the session go together into a TlsStream, over
 * which make_connection sets a MessageManager. Until that handover, a failed attempt closes its
 * own socket and an early exit has to free the session.
 */
#include "castv2/connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/ssl.h>

#include "castv2/tls_stream.h"
#include "core/text.h"

namespace vm::castv2 {

namespace {

Unexpected<CastClientError> io_fail(std::string text) { return cast_fail(CastErrorKind::Io, std::move(text)); }

// Frees the resolver's list on every way out of system_resolve; the head stays null when the
// lookup gives no list.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

// Connects a non-blocking socket within `timeout`; returns the socket or the error.
CastResult<int> connect_one(const SocketAddress& a, std::chrono::milliseconds timeout, Deadline overall) {
  const int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return io_fail(os_error_text(errno));
  // Callers build the text from errno before this runs, so close cannot change the error that is
  // reported.
  auto failed = [fd](std::string text) {
    ::close(fd);
    return io_fail(std::move(text));
  };
  // Each request waits for its reply: Nagle's algorithm would hold a small frame back
  // behind the peer's delayed ACK of the previous one (about 40 ms an exchange).
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return failed(os_error_text(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0 || errno == EISCONN) return fd;
  // A non-blocking connect that a signal interrupts goes on in the background.
  if (errno != EINPROGRESS && errno != EINTR) return failed(os_error_text(errno));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The earlier limit wins: with a 5000 ms timeout and 1200 ms left overall, the attempt ends
  // after 1200 ms.
  if (overall && *overall < deadline) deadline = *overall;
  for (;;) {
    // Rounding up matters: 0.4 ms left becomes 1 ms, where rounding down would give 0 and time out
    // early. Working it out again on each pass keeps signals from stretching the wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failed("timed out");
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failed(os_error_text(errno));
    if (ready == 0) return failed("timed out");
    int err = 0;
    socklen_t len = sizeof err;
    // The socket turns writable when the connect fails as well as when it succeeds, so only
    // SO_ERROR tells them apart.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failed(os_error_text(errno));
    if (err == 0 || err == EISCONN) return fd;
    return failed(os_error_text(err));
  }
}

}  // namespace

CastResult<std::vector<SocketAddress>> system_resolve(const std::string& host, uint16_t port, bool numeric) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // With this flag getaddrinfo only parses the literal and makes no name lookup.
  if (numeric) hints.ai_flags = AI_NUMERICHOST;
  AddrInfoList list;
  const std::string service = to_text_u(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list.head);
  // EAI_SYSTEM means the real reason is in errno, which must be read before another call changes
  // it.
  if (rc == EAI_SYSTEM) return io_fail(os_error_text(errno));
  if (rc != 0) return io_fail(std::string("failed to lookup address information: ") + gai_strerror(rc));
  std::vector<SocketAddress> out;
  for (const addrinfo* a = list.head; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress s;
    std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
    s.length = a->ai_addrlen;
    out.push_back(s);
  }
  return out;
}

CastConnection make_connection(std::unique_ptr<ByteStream> stream, MessageOptions options) {
  return CastConnection{std::make_shared<MessageManager>(std::move(stream), options)};
}

CastResult<CastConnection> cast_connect(const std::string& host, uint16_t port, ConnectOptions options) {
  VM_TRY(ServerNameKind kind, classify_server_name(host));
  VM_TRY(SSL * ssl, new_tls_session(host, kind));
  // `ssl` is a plain pointer, so each failure from here until the TlsStream is built has to return
  // through this helper.
  auto fail_with = [ssl](Unexpected<CastClientError> e) {
    SSL_free(ssl);
    return e;
  };

  auto resolved = options.resolve(host, port, kind == ServerNameKind::Address);
  if (!resolved) return fail_with(Unexpected{std::move(resolved).error()});

  std::optional<CastClientError> last_error;
  for (const SocketAddress& a : *resolved) {
    if (a.storage.ss_family != AF_INET && a.storage.ss_family != AF_INET6) continue;
    if (options.deadline && std::chrono::steady_clock::now() >= *options.deadline) {
      // An expired budget replaces the error of an earlier address: one refused connect followed
      // by expiry reports "timed out".
      last_error = CastClientError{CastErrorKind::Io, "timed out"};
      break;
    }
    auto fd = connect_one(a, options.connect_timeout, options.deadline);
    if (!fd) {
      last_error = std::move(fd).error();
      continue;
    }
    // Failed attempts never touch the session, so the one made above still fits whichever address
    // connects first.
    auto stream = std::make_unique<TlsStream>(*fd, ssl, options.handshake_timeout, options.deadline);
    MessageOptions message_options;
    message_options.reply_timeout = options.reply_timeout;
    message_options.overall_deadline = options.deadline;
    return make_connection(std::move(stream), message_options);
  }
  if (last_error) return fail_with(Unexpected<CastClientError>{std::move(*last_error)});
  // Reached when the list was empty or held only families other than IPv4 and IPv6.
  return fail_with(io_fail("could not resolve to any addresses"));
}

}  // namespace vm::castv2
