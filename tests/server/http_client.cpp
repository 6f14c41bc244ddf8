/*
 * A blocking HTTP/1.1 client over a plain loopback socket, for tests that need control over the
 * exact bytes sent. RawConnection sends raw text and reads either parsed replies or bare bytes;
 * whatever read_reply() receives beyond its reply waits in pending_, which the next read_reply(),
 * read_until() or read_available() uses first. The reading loops turn their timeout into one
 * deadline, so slow trickling does not extend it. http_exchange() and raw_request() cover the
 * simple case, and ChunkDecoder unpacks a chunked body piece by piece.
 */
#include "server/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/text.h"

namespace vm::test {

namespace bhttp = boost::beast::http;

// Returns the first match; count() tells whether the header was repeated.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

int HttpReply::count(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) n += iequals_ascii(k, name);
  return n;
}

RawConnection::RawConnection(uint16_t port, int receive_buffer, const char* source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because the TCP window scale is settled in the handshake.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (source) {
    sockaddr_in from{};
    // The port stays 0, so the kernel picks a free one and only the address is fixed.
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // A failed connection shows only as fd() below 0, which http_exchange() checks.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, as when the destructor runs after an explicit close(); the
  // number may belong to another descriptor by then.
  fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// Reads what is there within the timeout: >0 bytes, 0 on EOF, -1 on timeout/error.
ssize_t read_some(int fd, std::string& out, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready == 0) errno = ETIMEDOUT;  // not a reset some earlier call left in errno
  if (ready <= 0) return -1;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
  return n;
}

}  // namespace

std::optional<HttpReply> RawConnection::read_reply(bool head_request, std::chrono::milliseconds timeout) {
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_slot;
  // A parser serves one message, so each interim answer needs a new one with its options set
  // again. skip() matters for HEAD, whose reply may announce a length but carries no body.
  auto fresh = [&] {
    parser_slot.emplace();
    parser_slot->eager(true);
    parser_slot->skip(head_request);
    parser_slot->body_limit(64 * 1024 * 1024);
  };
  fresh();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string& buf = pending_;
  bool eof = false;
  for (;;) {
    if (!buf.empty()) {
      boost::system::error_code ec;
      auto& parser = *parser_slot;
      size_t used = parser.put(boost::asio::buffer(buf), ec);
      // Not a failure: the unused part stays in buf until more bytes join it.
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) return std::nullopt;
      buf.erase(0, used);
      // A 1xx interim answer is read and skipped.
      if (parser.is_header_done() && parser.get().result_int() / 100 == 1) {
        fresh();
        continue;
      }
      if (parser.is_done()) break;
      // The parser may stop before the end of its input, so it is called again while it makes
      // progress; otherwise only new bytes can help.
      if (used > 0 && !buf.empty()) continue;
    }
    if (eof) {
      boost::system::error_code ec;
      // Completes a body that is delimited by the close, and reports an error for one cut short of
      // its announced length.
      parser_slot->put_eof(ec);
      if (ec || !parser_slot->is_done()) return std::nullopt;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked before reading, since poll() takes a negative timeout as waiting forever.
    if (left.count() <= 0) return std::nullopt;
    ssize_t n = read_some(fd_, buf, left);
    if (n < 0) return std::nullopt;
    if (n == 0) eof = true;
  }
  HttpReply r;
  auto& msg = parser_slot->get();
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = msg.body();
  return r;
}

// `acc` is searched before the socket is read, so text from an earlier call counts. Bytes after
// the needle stay in `acc`, and on failure it keeps what arrived.
bool RawConnection::read_until(std::string& acc, std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!pending_.empty()) {
    acc += pending_;
    pending_.clear();
  }
  while (acc.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (read_some(fd_, acc, left) <= 0) return false;
  }
  return true;
}

bool RawConnection::read_available(std::string& out, std::chrono::milliseconds timeout) {
  if (!pending_.empty()) {
    out += pending_;
    pending_.clear();
    return true;
  }
  return read_some(fd_, out, timeout) > 0;
}

bool RawConnection::peer_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string sink;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ssize_t n = read_some(fd_, sink, left);
    if (n == 0) return true;
    if (n < 0) {
      // A reset counts as closed too. read_some() sets errno on a timeout so that an old
      // ECONNRESET is not mistaken for one here.
      if (errno == ECONNRESET) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return false;
      return true;
    }
  }
}

std::optional<HttpReply> http_exchange(uint16_t port, std::string_view raw, bool head_request, const char* source) {
  RawConnection c(port, 0, source);
  if (c.fd() < 0 || !c.send(raw)) return std::nullopt;
  return c.read_reply(head_request);
}

std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::optional<std::string_view> body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // An empty body still gets "Content-Length: 0", while no body at all gets no such header.
  // Everything else, Host included, must come from the caller.
  if (body) out += "Content-Length: " + to_text_u(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

void ChunkDecoder::feed(std::string_view bytes) {
  raw_ += bytes;
  while (!finished_) {
    auto eol = raw_.find("\r\n");
    if (eol == std::string::npos) return;
    uint64_t chunk = 0;
    auto line = raw_.substr(0, eol);
    auto r = std::from_chars(line.data(), line.data() + line.size(), chunk, 16);
    if (r.ec != std::errc()) return;
    auto size = &chunk;
    // Nothing is consumed until the whole chunk and its closing CRLF are in. "5\r\nhello\r\n" has
    // eol 1 and needs 1 + 2 + 5 + 2 = 10 bytes; with fewer, the next feed() parses the size line
    // again.
    if (raw_.size() < eol + 2 + *size + 2) return;
    data_ += raw_.substr(eol + 2, *size);
    raw_.erase(0, eol + 2 + *size + 2);
    if (*size == 0) finished_ = true;
  }
}

}  // namespace vm::test
