// Reading an HTTP/1.1 request body: on demand for its route (sending "100 Continue"
// only then), dropped when the route left it unread and it is small, and drained at a
// close that leaves part of it unread.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/http/message.h"

namespace vm::http {

struct ConnectionState;

// What one read from the socket asks for, header or body.
inline constexpr size_t kReadPiece = 64 * 1024;

using Http1Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The body of one request, read from the connection through the parser that read its
// header. Each body piece must arrive within the body deadline (body_deadline).
class Http1Body final : public BodySource {
 public:
  Http1Body(ConnectionState& conn, boost::beast::flat_buffer& buffer, Http1Parser& parser, bool expect_continue,
            std::chrono::steady_clock::duration timeout)
      : conn_(conn), buffer_(buffer), parser_(parser), expect_continue_(expect_continue), timeout_(timeout) {}

  boost::asio::awaitable<BodyRead> read_all(size_t limit) override;

  // Whether the connection can carry another request after the answer, reading and
  // dropping a body that the route left unread when that is cheap.
  boost::asio::awaitable<bool> finish();

 private:
  boost::asio::awaitable<bool> send_continue();

  ConnectionState& conn_;
  boost::beast::flat_buffer& buffer_;
  Http1Parser& parser_;
  bool expect_continue_;
  std::chrono::steady_clock::duration timeout_;
  bool used_ = false;
  bool complete_ = false;
  bool broken_ = false;
  bool sent_continue_ = false;
};

// Closes our side for sending, reads and drops what the peer still sends (kLingerLimit,
// kLingerTime), then closes the socket.
boost::asio::awaitable<void> linger_close(ConnectionState& conn);

}  // namespace vm::http
