#include "server/http/http1_write.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "core/http_status.h"
#include "core/text.h"
#include "server/http/connection_state.h"
#include "server/http/file_body.h"
#include "server/http/file_share.h"
#include "server/http/http_date.h"

namespace vm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// Writes `bufs` whole: first straight away (an answer usually fits the socket buffer,
// which saves the reactor round trip of an asynchronous write), the rest asynchronously.
// With `deadline`, each wait for the peer to take more is bounded by the write timeout:
// a client that never reads cannot hold its connection and send queue.
template <class Buffers>
asio::awaitable<void> write_all(ConnectionState& conn, const Buffers& bufs, error_code& ec, bool deadline = true) {
  const size_t total = asio::buffer_size(bufs);
  ec = {};
  size_t done = conn.socket.write_some(bufs, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    done = 0;
  }
  if (ec || done == total) co_return;
  beast::buffers_suffix<Buffers> rest(bufs);
  rest.consume(done);
  while (done < total) {
    if (deadline) conn.arm(conn.write_timeout);
    const size_t n = co_await conn.socket.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    rest.consume(n);
    done += n;
  }
  conn.disarm();
}

// Sends a range of a file: resident pieces by sendfile, the others read on the pool.
// No write deadline (a paused renderer stops reading for as long as it likes), and a
// stalled reader holds no buffer on the sendfile path, one small piece on the other.
// A piece is probed once: the sendfile calls that the socket's room splits it into
// ask the kernel nothing more.
asio::awaitable<bool> send_file_range(ConnectionState& conn, const FileRange& file) {
  uint64_t offset = file.offset, left = file.length;
  uint64_t resident_end = offset;  // [offset, resident_end) was found in the page cache
  std::string buffer;
  error_code ec;
  while (left > 0) {
    if (offset >= resident_end) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kFilePiece));
      const Residency r = probe_residency(*file.fd, offset, piece);
      if (r == Residency::End) co_return false;  // shrank: the length is promised, only a close can tell
      if (r == Residency::NotResident) {
        const size_t small = static_cast<size_t>(std::min<uint64_t>(left, kUncachedPiece));
        buffer = co_await read_file_piece(file.fd, offset, small, std::move(buffer));
        if (buffer.size() != small) co_return false;
        co_await write_all(conn, asio::buffer(buffer), ec, /*deadline=*/false);
        if (ec) co_return false;
        if (conn.file_claim) conn.file_claim->progressed();
        offset += small;
        left -= small;
        continue;
      }
      resident_end = offset + piece;
    }
    off_t at = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(conn.socket.native_handle(), *file.fd, &at, static_cast<size_t>(resident_end - offset));
    if (n > 0) {
      if (conn.file_claim) conn.file_claim->progressed();
      offset += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    co_await conn.socket.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return true;
}

void append_number(std::string& out, uint64_t v) {
  char digits[20];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

std::string response_head(const Response& res, bool head_request, bool keep_alive, bool http10, bool& chunked) {
  using namespace std::string_view_literals;
  std::string out;
  out.reserve(256);
  out += http10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
  append_number(out, static_cast<uint64_t>(res.status));
  out += ' ';
  const std::string_view reason = standard_reason_phrase(res.status);
  out += reason.empty() ? "<unknown-status>"sv : reason;
  out += "\r\n"sv;
  for (const auto& h : res.headers) {
    if (iequals_ascii(h.name, "content-length"sv) || iequals_ascii(h.name, "transfer-encoding"sv) ||
        iequals_ascii(h.name, "connection"sv))
      continue;
    out += h.name;
    out += ": "sv;
    out += h.value;
    out += "\r\n"sv;
  }
  chunked = false;
  if (!body_forbidden(res.status)) {
    if (auto len = res.known_length()) {
      out += "content-length: "sv;
      append_number(out, *len);
      out += "\r\n"sv;
    } else if (!http10) {
      out += "transfer-encoding: chunked\r\n"sv;
      chunked = !head_request;
    }
  }
  if (!keep_alive) {
    out += "connection: close\r\n"sv;
  } else if (http10) {
    out += "connection: keep-alive\r\n"sv;
  }
  out += "date: "sv;
  out += current_http_date();
  out += "\r\n\r\n"sv;
  return out;
}

enum class PeerEvent { Gone, Data };

asio::awaitable<PeerEvent> peer_event(ConnectionState& conn) {
  for (;;) {
    error_code ec;
    co_await conn.socket.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return PeerEvent::Gone;
    char c;
    const ssize_t n = ::recv(conn.socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) co_return PeerEvent::Data;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return PeerEvent::Gone;
    // The reactor may report a readiness that is already gone: wait again.
  }
}

}  // namespace

asio::awaitable<bool> write_response(ConnectionState& conn, Response& res, bool head_request, bool keep_alive,
                                     bool http10) {
  bool chunked = false;
  const bool send_body = !head_request && !body_forbidden(res.status);
  std::string head = response_head(res, head_request, keep_alive, http10, chunked);
  error_code ec;
  conn.disarm();
  std::optional<asio::const_buffer> bytes;
  if (auto* s = std::get_if<std::string>(&res.body)) bytes = asio::buffer(*s);
  if (auto* b = std::get_if<StaticBytes>(&res.body)) bytes = asio::buffer(b->data.data(), b->data.size());
  if (bytes) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), send_body ? *bytes : asio::const_buffer()};
    co_await write_all(conn, bufs, ec);
    co_return !ec;
  }
  auto* file = std::get_if<FileRange>(&res.body);
  // The head of a file body: its reader may be paused already.
  co_await write_all(conn, asio::buffer(head), ec, /*deadline=*/!file);
  if (ec) co_return false;
  if (!send_body) co_return true;
  if (file) co_return co_await send_file_range(conn, *file);
  auto& stream = std::get<PullStream>(res.body);
  // A body of known length is a file read piece by piece, never a long wait: racing
  // each piece against the peer would only cost.
  bool watch_peer = !stream.length;
  for (;;) {
    std::optional<std::string> piece;
    if (watch_peer) {
      // A stream may wait long for its next piece: a peer that leaves meanwhile ends it
      // at once instead of at the next write.
      using namespace asio::experimental::awaitable_operators;
      auto first = co_await (stream.next() || peer_event(conn));
      if (first.index() == 1) {
        if (std::get<1>(first) == PeerEvent::Gone) co_return false;
        watch_peer = false;  // the peer sent more (pipelining): stop watching
        continue;
      }
      piece = std::move(std::get<0>(first));
    } else {
      piece = co_await stream.next();
    }
    if (!piece) break;
    if (piece->empty()) continue;
    if (chunked) {
      const std::string size_line = to_hex(piece->size()) + "\r\n";
      std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line), asio::buffer(*piece), asio::buffer("\r\n", 2)};
      co_await write_all(conn, bufs, ec);
    } else {
      co_await write_all(conn, asio::buffer(*piece), ec);
    }
    if (ec) co_return false;
    if (stream.recycle) stream.recycle(std::move(*piece));
  }
  if (chunked) {
    co_await write_all(conn, asio::buffer("0\r\n\r\n", 5), ec);
    if (ec) co_return false;
  }
  co_return !http10;
}

asio::awaitable<void> write_simple(ConnectionState& conn, int status, std::string text) {
  Response res = text_response(status, std::move(text));
  co_await write_response(conn, res, false, false, false);
}

}  // namespace vm::http
