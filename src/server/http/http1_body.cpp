/*
 * Reads a request body through the parser that already took its header, so body bytes that arrived
 * with the header come out of the same buffer. The route's read_all() asks for the body with
 * send_continue() and collects it piece by piece under a limit; finish() runs after it and uses
 * the flags it left to decide whether the connection can be reused. linger_close() instead drains
 * a bounded amount and closes.
 */
#include "server/http/http1_body.h"

#include <array>
#include <string_view>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "server/http/connection_state.h"

namespace vm::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

asio::awaitable<BodyRead> Http1Body::read_all(size_t limit) {
  BodyRead out;
  if (used_) {
    out.status = BodyRead::Status::Failed;
    out.reason = "body already read";
    co_return out;
  }
  used_ = true;
  // A declared length over the limit is refused before "100 Continue" goes out. A chunked body
  // declares none, so the loop counts it.
  if (auto len = parser_.content_length(); len && *len > limit) {
    out.status = BodyRead::Status::TooLarge;
    co_return out;
  }
  if (parser_.is_done()) co_return out;
  if (!co_await send_continue()) {
    out.status = BodyRead::Status::Failed;
    out.reason = "connection closed";
    broken_ = true;
    co_return out;
  }
  std::array<char, kReadPiece> chunk;
  const auto started = ConnectionState::Clock::now();
  uint64_t received = 0;
  while (!parser_.is_done()) {
    parser_.get().body().data = chunk.data();
    parser_.get().body().size = chunk.size();
    error_code ec;
    conn_.deadline = body_deadline(started, received, timeout_);
    co_await bhttp::async_read(conn_.socket, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
    // need_buffer only means that the chunk is full: the next pass offers it again, empty.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      broken_ = true;
      out.status = BodyRead::Status::Failed;
      out.reason = ec.message();
      co_return out;
    }
    // The parser leaves the unused room in size: 65536 - 64536 left gives n = 1000.
    const size_t n = chunk.size() - parser_.get().body().size;
    received += n;
    if (out.data.size() + n > limit) {
      out.status = BodyRead::Status::TooLarge;
      out.data.clear();
      co_return out;
    }
    out.data.append(chunk.data(), n);
  }
  complete_ = true;
  co_return out;
}

asio::awaitable<bool> Http1Body::finish() {
  if (broken_) co_return false;
  if (parser_.is_done()) co_return true;
  // The client waits for "100 Continue" that it will not get: it sends no body.
  if (expect_continue_ && !sent_continue_) co_return false;
  if (used_ && !complete_) co_return false;
  // Lets read_all() run once more; it gives up past 16 pieces, 1 MiB.
  used_ = false;
  BodyRead r = co_await read_all(kReadPiece * 16);
  co_return r.status == BodyRead::Status::Ok;
}

asio::awaitable<bool> Http1Body::send_continue() {
  if (!expect_continue_ || sent_continue_) co_return true;
  sent_continue_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  error_code ec;
  conn_.disarm();
  co_await asio::async_write(conn_.socket, asio::buffer(kContinue.data(), kContinue.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> linger_close(ConnectionState& conn) {
  error_code ec;
  // Closing with unread input can reset the connection and lose the answer, so only sending ends
  // here.
  conn.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::array<char, kReadPiece> sink;
  size_t total = 0;
  // Armed once: the time covers the whole drain, not each read.
  conn.arm(kLingerTime);
  while (total < kLingerLimit) {
    size_t n = co_await conn.socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
  conn.socket.close(ec);
}

}  // namespace vm::http
