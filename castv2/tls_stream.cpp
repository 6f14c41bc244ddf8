/*
 * Runs a TLS client session over a non-blocking socket and turns its would-block results into
 * bounded waits. A host is first classified, then given a session, and the stream takes over both
 * socket and session; the first read or write performs the handshake. Reads, writes and the
 * handshake go through drive, which repeats an OpenSSL call and polls between attempts. OpenSSL
 * reaches the socket through a custom BIO whose callbacks share a SocketState with drive: they
 * record the errno and the end of the stream, and drive uses the errno to choose its error text.
 */
#include "castv2/tls_stream.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vm::castv2 {

// Lives on the heap because the BIO keeps a raw pointer to it, so its address must stay the same
// as long as the session exists.
struct TlsStream::SocketState {
  int fd = -1;
  int last_errno = 0;
  bool eof = false;
};

namespace {

using Clock = std::chrono::steady_clock;

Unexpected<CastClientError> io_fail(std::string text) { return cast_fail(CastErrorKind::Io, std::move(text)); }

// The newest queued TLS error as its reason text ("wrong version number").
std::string tls_error_text() {
  // The text comes from the newest entry, then the queue is emptied so that old entries cannot
  // colour a later failure.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Socket I/O for the TLS session through send(MSG_NOSIGNAL), so that a device that
// hangs up cannot raise SIGPIPE in the process.
using SocketState = TlsStream::SocketState;

int bio_write(BIO* b, const char* data, int len) {
  auto* s = static_cast<SocketState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(s->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  // These three only mean "try again". The retry flag makes SSL_get_error report WANT_WRITE, which
  // sends drive to poll; other errors are saved at once, before a later call can overwrite errno.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    BIO_set_retry_write(b);
  else
    s->last_errno = errno;
  return -1;
}

int bio_read(BIO* b, char* data, int len) {
  auto* s = static_cast<SocketState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(s->fd, data, static_cast<size_t>(len), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    // An orderly TCP close. No retry flag is set, so the TLS layer sees an end and not a reason to
    // wait.
    s->eof = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    BIO_set_retry_read(b);
  else
    s->last_errno = errno;
  return -1;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  auto* s = static_cast<SocketState*>(BIO_get_data(b));
  switch (cmd) {
    // Must report success: OpenSSL flushes the BIO during the handshake and treats a result of 0
    // or less as a failure.
    case BIO_CTRL_FLUSH: return 1;
    // The TLS layer tells an unexpected end of the TCP stream by this.
    case BIO_CTRL_EOF: return s && s->eof ? 1 : 0;
    default: return 0;
  }
}

int bio_create(BIO* b) {
  // Without the init mark OpenSSL refuses to read or write through the BIO.
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socket_bio_method() {
  // Built once, under the thread-safe initialisation of function statics. A failed build is kept
  // as well, so later calls return the same null.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cast socket");
    if (!m) return m;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// One client context for the process (thread-safe once built, intentionally leaked).
SSL_CTX* client_context() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return c;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // Devices present certificates that chain to no public root; every sender accepts
    // them unverified. The handshake's signatures are still checked against the key.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

bool valid_dns_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool valid_dns_name(std::string_view name) {
  // One trailing dot is allowed, as in a fully qualified name: "tv.local." is checked as
  // "tv.local", while "tv.local.." leaves an empty last label and fails.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    // With no further dot the label runs to the end of the name. For "a..b" the second label is
    // empty, so the name is rejected.
    if (!valid_dns_label(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

void install_default_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

CastResult<ServerNameKind> classify_server_name(const std::string& host) {
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1)
    return ServerNameKind::Address;
  if (host.find('\0') == std::string::npos && valid_dns_name(host)) return ServerNameKind::Dns;
  return cast_fail(CastErrorKind::InvalidDnsName);
}

CastResult<SSL*> new_tls_session(const std::string& host, ServerNameKind kind) {
  install_default_crypto_provider();
  SSL_CTX* ctx = client_context();
  if (!ctx) return cast_fail(CastErrorKind::Tls, tls_error_text());
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return cast_fail(CastErrorKind::Tls, tls_error_text());
  // An address literal skips this call, as server name indication carries host names only. On
  // failure the session is freed here, since the caller never receives it.
  if (kind == ServerNameKind::Dns && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    SSL_free(ssl);
    return cast_fail(CastErrorKind::Tls, tls_error_text());
  }
  return ssl;
}

TlsStream::TlsStream(int fd, SSL* ssl, std::chrono::milliseconds handshake_timeout, Deadline handshake_deadline)
    : fd_(fd),
      ssl_(ssl),
      socket_(std::make_unique<SocketState>()),
      handshake_timeout_(handshake_timeout),
      handshake_deadline_(handshake_deadline) {
  socket_->fd = fd;
  BIO* bio = BIO_new(socket_bio_method());
  if (bio) {
    BIO_set_data(bio, socket_.get());
    // One BIO serves both directions, and SSL_set_bio then takes a single reference, so SSL_free
    // releases it once.
    SSL_set_bio(ssl_, bio, bio);  // the session owns the BIO
  }
}

TlsStream::~TlsStream() {
  // No SSL_shutdown: the device gets no closing alert, only the TCP close.
  SSL_free(ssl_);
  ::close(fd_);
}

template <class Op>
CastResult<size_t> TlsStream::drive(Op op, Deadline deadline) {
  for (;;) {
    if (deadline && Clock::now() >= *deadline) return io_fail("timed out");
    // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
    // could make a plain retry look like a failure.
    ERR_clear_error();
    socket_->last_errno = 0;
    size_t done = 0;
    const int rc = op(&done);
    // The connect, read and write calls passed in all use 1 for success, which lets one test serve
    // the three.
    if (rc == 1) return done;
    short events = 0;
    // The wanted direction need not match the operation: a read may have to wait until the socket
    // is writable, and the reverse.
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ: events = POLLIN; break;
      case SSL_ERROR_WANT_WRITE: events = POLLOUT; break;
      case SSL_ERROR_ZERO_RETURN: return size_t{0};
      case SSL_ERROR_SYSCALL:
        // The saved errno comes first as the most specific cause, then the TLS queue; with
        // neither, the stream just ended.
        if (socket_->last_errno) return io_fail(os_error_text(socket_->last_errno));
        if (ERR_peek_last_error()) return io_fail(tls_error_text());
        return io_fail("unexpected end of the TLS stream");
      default:
        if (socket_->last_errno && !ERR_peek_last_error()) return io_fail(os_error_text(socket_->last_errno));
        return io_fail(tls_error_text());
    }
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and report a timeout before the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return io_fail("timed out");
      timeout_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd p{fd_, events, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready == 0) return io_fail("timed out");
    // An interrupted poll falls through to the loop, which checks the deadline again and computes
    // a shorter wait.
    if (ready < 0 && errno != EINTR) return io_fail(os_error_text(errno));
  }
}

CastStatus TlsStream::handshake() {
  if (handshaken_) return {};
  Deadline deadline = Clock::now() + handshake_timeout_;
  // The earliest limit wins: with a 10 s timeout, a handshake deadline 6 s away and a stream
  // deadline 4 s away, the handshake gets 4 s.
  if (handshake_deadline_ && *handshake_deadline_ < *deadline) deadline = handshake_deadline_;
  if (deadline_ && *deadline_ < *deadline) deadline = deadline_;
  VM_TRY([[maybe_unused]] size_t ignored, drive(
                                              [this](size_t* done) {
                                                *done = 0;
                                                return SSL_connect(ssl_);
                                              },
                                              deadline));
  // Needed because drive also returns without error when the device sends a closing alert, which
  // during a handshake is no success.
  if (SSL_is_init_finished(ssl_) != 1) return io_fail("TLS handshake did not complete");
  handshaken_ = true;
  return {};
}

CastResult<size_t> TlsStream::read_some(uint8_t* buf, size_t len) {
  VM_CHECK(handshake());
  return drive([&](size_t* done) { return SSL_read_ex(ssl_, buf, len, done); }, deadline_);
}

CastResult<size_t> TlsStream::write_some(const uint8_t* buf, size_t len) {
  VM_CHECK(handshake());
  // The lambda repeats the call with the same buffer and length, as OpenSSL requires when a write
  // is retried.
  return drive([&](size_t* done) { return SSL_write_ex(ssl_, buf, len, done); }, deadline_);
}

}  // namespace vm::castv2
