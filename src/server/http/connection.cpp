#include "server/http/connection.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "core/text.h"
#include "server/http/compress.h"
#include "server/http/connection_state.h"
#include "server/http/http1_body.h"
#include "server/http/http1_write.h"

namespace vm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using Parser = Http1Parser;

// What a connection's read buffer may keep between requests.
constexpr size_t kKeptBuffer = 8 * 1024;

// Reads until the parser has a whole request header, with the outcomes of Beast's
// async_read_header (end_of_stream when the peer leaves between requests). Its
// composed operations cost a request more CPU than the parse itself: executor
// bookkeeping at every layer, on the path every keep-alive request takes.
asio::awaitable<void> read_header(ConnectionState& conn, beast::flat_buffer& buffer, Parser& parser,
                                  error_code& ec) {
  ec = {};
  for (;;) {
    if (buffer.size() > 0) {
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec != bhttp::error::need_more) co_return;  // the header, or a parse error
      ec = {};
      if (parser.is_header_done()) co_return;
    }
    // Unfinished: what it holds counts against the head budget, which may close it.
    if (!conn.head_holds((conn.first_head_done ? 0 : kConnectionCost) + buffer.capacity())) {
      ec = asio::error::operation_aborted;
      co_return;
    }
    const size_t size = beast::read_size(buffer, kReadPiece);
    if (size == 0) {
      ec = bhttp::error::buffer_overflow;
      co_return;
    }
    const size_t n =
        co_await conn.socket.async_read_some(buffer.prepare(size), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      ec = parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
      co_return;
    }
    if (ec) co_return;
  }
}

asio::awaitable<void> watch_deadline(std::shared_ptr<ConnectionState> conn,
                                     std::chrono::steady_clock::duration period) {
  while (!conn->closed) {
    error_code ec;
    conn->watchdog.expires_after(period);
    co_await conn->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (conn->closed) break;
    const auto now = ConnectionState::Clock::now();
    if (now > conn->close_by) {
      // Evicted and still busy: whatever it does fails from now on.
      conn->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      conn->socket.cancel(ec);
      conn->close_by = ConnectionState::Clock::time_point::max();
    }
    if (now > conn->deadline) {
      conn->socket.cancel(ec);
      conn->disarm();
    }
  }
}

// Every Transfer-Encoding of a request must end in "chunked".
bool transfer_coding_ok(const Parser& parser) {
  std::string_view last;
  bool any = false;
  for (const auto& f : parser.get()) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    any = true;
    std::string_view v = f.value();
    auto comma = v.rfind(',');
    const std::string_view coding = trim_ows(comma == std::string_view::npos ? v : v.substr(comma + 1));
    if (!coding.empty()) last = coding;
  }
  return !any || iequals_ascii(last, "chunked");
}

// One request's state, apart from the connection's (see serve_added_connection).
struct Exchange {
  Parser parser;
  Request req;
  Response res;
};

Request make_request(const Parser& parser) {
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  std::string_view target = msg.target();
  // Absolute form ("http://host/path"): route on the path; the Host check still reads
  // the Host header.
  if (!target.empty() && target.front() != '/' && target != "*") {
    auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  req.target = std::string(target);
  req.headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return req;
}

}  // namespace

bool sends_file(const Response& res, bool head_request) {
  return !head_request && !body_forbidden(res.status) && std::holds_alternative<FileRange>(res.body);
}

asio::awaitable<void> serve_added_connection(std::shared_ptr<ConnectionState> conn, RouterHandle router,
                                             std::shared_ptr<ConnectionSet> connections,
                                             std::shared_ptr<const ConnectionOptions> options) {
  conn->write_timeout = options->write_timeout;
  struct Remove {
    ConnectionSet& set;
    uint64_t id;
    ~Remove() { set.remove(id); }
  } remove{*connections, conn->id};
  if (connections->stopping()) conn->stopping = true;
  asio::co_spawn(conn->socket.get_executor(),
                 watch_deadline(conn, deadline_period(std::min(options->read_timeout, options->head_timeout),
                                                      options->write_timeout)),
                 asio::detached);
  try {
    beast::flat_buffer buffer;
    bool first = true;
    while (!conn->stopping) {
      error_code ec;
      conn->idle = true;
      conn->arm(options->read_timeout);
      if (buffer.size() == 0) {
        // The next request's first bytes, before its parser and state exist: those come
        // from the allocator as the blocks that the last exchange on this thread freed,
        // still in cache. Kept by the connection while it waited, they were cold at a
        // thousand keep-alive connections, and every request paid for the misses.
        const size_t n = co_await conn->socket.async_read_some(buffer.prepare(beast::read_size(buffer, kReadPiece)),
                                                               asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(n);
        if (ec) break;  // gone, stopped or timed out between requests
      }
      if (!conn->first_head_done) {
        if (conn->first_byte == ConnectionState::Clock::time_point::max())
          conn->first_byte = ConnectionState::Clock::now();
        conn->deadline = std::min(conn->deadline, conn->first_byte + options->head_timeout);
      }
      if (std::exchange(first, false) && options->http2) {
        auto got = [&] { return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()); };
        auto preface_so_far = [&] {
          const std::string_view start = got().substr(0, kHttp2Preface.size());
          return kHttp2Preface.substr(0, start.size()) == start;
        };
        // The preface may come in pieces: only all of it decides.
        while (buffer.size() < kHttp2Preface.size() && preface_so_far()) {
          const size_t n = co_await conn->socket.async_read_some(buffer.prepare(kReadPiece),
                                                                 asio::redirect_error(asio::use_awaitable, ec));
          buffer.commit(n);
          if (ec) break;
        }
        if (ec) break;
        if (preface_so_far()) {
          conn->disarm();
          co_await options->http2(conn, std::string(got()), router, options);
          break;
        }
      }
      auto exchange = std::make_unique<Exchange>();
      Parser& parser = exchange->parser;
      parser.header_limit(static_cast<uint32_t>(options->header_limit));
      parser.body_limit(boost::none);
      co_await read_header(*conn, buffer, parser, ec);
      conn->idle = false;
      if (!ec) {
        conn->head_complete();
        // A large head's buffer is not kept while the connection waits for the next.
        if (buffer.size() == 0 && buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
      }
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await write_simple(*conn, 431, "request header fields too large");
          co_await linger_close(*conn);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                   ec != bhttp::error::end_of_stream) {
          co_await write_simple(*conn, 400, "bad request");
          co_await linger_close(*conn);
        }
        break;
      }
      if (!transfer_coding_ok(parser)) {
        // Without chunked last the body's end is unknown: reading on would take the
        // body for the next request (RFC 9112, 6.3).
        co_await write_simple(*conn, 400, "bad request");
        co_await linger_close(*conn);
        break;
      }
      const bool http10 = parser.get().version() < 11;
      const bool head = parser.get().method() == bhttp::verb::head;
      bool expect_continue = false;
      if (auto it = parser.get().find(bhttp::field::expect); it != parser.get().end())
        expect_continue = iequals_ascii(it->value(), "100-continue") && !http10;
      // Most requests have no body: only those that do pay for its reader.
      std::shared_ptr<Http1Body> body;
      Request& req = exchange->req;
      req = make_request(parser);
      req.authenticated = &conn->authenticated;
      req.scope = std::make_shared<RequestScope>();
      req.scope->peer = conn->peer;
      req.scope->connection = conn->id;
      if (!parser.is_done()) {
        body = std::make_shared<Http1Body>(*conn, buffer, parser, expect_continue, options->read_timeout);
        req.body = body;
      }
      Response& res = exchange->res;
      res = co_await router->answer(req);
      req.body.reset();
      compress_answer(req, res);
      if (options->file_shares && sends_file(res, head)) {
        std::weak_ptr<ConnectionState> weak = conn;
        conn->file_claim = options->file_shares->claim(conn->peer, conn->socket.get_executor(), [weak] {
          if (auto c = weak.lock()) {
            error_code ignored;
            c->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            c->socket.cancel(ignored);
          }
        });
        if (!conn->file_claim) res = busy_response();
      }
      bool keep_alive = parser.get().keep_alive() && !conn->stopping && !connections->stopping();
      // An unread body is read and dropped (when small) before the next request; not
      // after a refusal, where the client has no claim to our time.
      const bool refused = res.status == 401 || res.status == 403;
      const bool body_settled = parser.is_done() || (keep_alive && !refused && co_await body->finish());
      if (!body_settled) keep_alive = false;
      const bool usable = co_await write_response(*conn, res, head, keep_alive, http10);
      conn->file_claim.reset();
      if (!usable) break;
      if (!keep_alive) {
        if (!body_settled) {
          co_await linger_close(*conn);
        } else {
          conn->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        }
        break;
      }
    }
  } catch (...) {
    // A connection's failure ends only that connection.
  }
  conn->closed = true;
  conn->file_claim.reset();
  conn->watchdog.cancel();
  error_code ignored;
  if (conn->socket.is_open()) conn->socket.close(ignored);
}

}  // namespace vm::http
