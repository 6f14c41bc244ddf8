// HTTP/2 by prior knowledge (no TLS, no upgrade) with libnghttp2, under the same router
// as HTTP/1.1. One reader and one writer coroutine per connection, both on the
// socket's executor (one I/O thread), share the nghttp2 session; each request runs as
// its own task on that executor (http2_respond.cpp).
//
// What a peer can make the connection hold is bounded as on HTTP/1.1, whatever it
// sends: header lists while they are decoded (http2_callbacks.cpp), request bodies by
// flow control that we run ourselves (http2_body.cpp), file answers per connection,
// per peer and against the descriptor budget, routes by the streams the peer is told
// of, counted until they return (a reset frees no place; resets of running routes
// past a bound end the connection, http2_respond.cpp), and every stream by deadlines
// that measure progress (here).
#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/http/connection_set.h"
#include "server/http/counters.h"
#include "server/http/http2_session.h"

namespace vm::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace h2 {

Session::Session(std::shared_ptr<ConnectionState> c, RouterHandle r, std::shared_ptr<const ConnectionOptions> o)
    : conn(std::move(c)),
      router(std::move(r)),
      options(std::move(o)),
      wake_timer(conn->socket.get_executor()),
      tick_timer(conn->socket.get_executor()) {}

Session::~Session() {
  if (session) nghttp2_session_del(session);
}

bool Session::waits_on_peer(const Stream& s) const {
  if (!s.headers_done || s.lingering || s.waiting_since) return true;
  if (s.body && s.body->reading && s.body->pending.empty() && !s.body->ended) return true;
  if (s.answered) return send_window_shut(s);
  return false;
}

bool Session::send_window_shut(const Stream& s) const {
  return nghttp2_session_get_stream_remote_window_size(session, s.id) <= 0 ||
         nghttp2_session_get_remote_window_size(session) <= 0;
}

void Session::refresh_idle() {
  bool idle = true;
  for (const auto& [id, s] : streams)
    if (!waits_on_peer(*s)) {
      idle = false;
      break;
    }
  conn->idle = idle;
  if (writing) return;  // the write deadline stands
  if (idle && (!was_idle || conn->deadline == Clock::time_point::max()) && !conn->stopping) {
    conn->arm(options->read_timeout);
  } else if (!idle) {
    conn->disarm();
  }
  was_idle = idle;
}

void Session::end_stream(Stream& s) {
  s.closed = true;
  // Work its route has not started yet is skipped from now on.
  if (s.scope) s.scope->abandon();
  held_counters().header_bytes.fetch_sub(static_cast<int64_t>(s.header_bytes), std::memory_order_relaxed);
  s.header_bytes = 0;
  if (s.body) {
    // Dropped with its stream (reset, ended, refused): what it kept must not hold the
    // connection's window for good.
    s.body->gone = true;
    return_connection_window(*s.body);
    s.body->pending.clear();
    release_body(*s.body);
    s.body->wake.cancel();
  }
  s.claim.reset();
  s.waiting_since.reset();
  if (s.file) {
    s.file = false;
    --file_streams;
    start_waiting_files();
  }
  if (s.fetching) {
    s.cancel.emit(asio::cancellation_type::terminal);
  } else {
    s.source = std::string();  // a file's descriptor closes now; a fetch drops it when it ends
  }
}

bool Session::start(std::string_view first) {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  // Windows reopen as bodies are read (H2Body), not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_server_new2(&session, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  const uint32_t list_size = static_cast<uint32_t>(options->header_limit + 32 * kMaxHeaderFields);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
                                       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, list_size}};
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2) != 0) return false;
  return receive(first);
}

bool Session::receive(std::string_view bytes) {
  const ssize_t n =
      nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return n >= 0;
}

void Session::stop_gracefully() {
  if (dead) return;
  nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  wake();
}

void Session::check_deadlines() {
  const auto now = Clock::now();
  // From the connection's first byte: the preface alone is not a request.
  if (!conn->first_head_done && now - conn->first_byte > options->head_timeout) {
    dead = true;
    return;
  }
  for (auto& [id, sp] : streams) {
    Stream& s = *sp;
    std::optional<uint32_t> reset;
    if (s.lingering) {
      if (now - *s.lingering > kLingerTime) reset = NGHTTP2_NO_ERROR;
    } else if (s.waiting_since) {
      // Never answered: the peer may send it again.
      if (now - *s.waiting_since > conn->write_timeout) reset = NGHTTP2_REFUSED_STREAM;
    } else if (!s.headers_done) {
      // A header block in pieces holds the whole connection (nothing may come between).
      if (now - s.progress > options->read_timeout) {
        dead = true;
        return;
      }
    } else if (s.body && s.body->reading && s.body->pending.empty()) {
      if (now > body_deadline(s.body->started, s.body->received, options->read_timeout)) reset = NGHTTP2_CANCEL;
    } else if (s.answered && send_window_shut(s) && now - s.progress > conn->write_timeout) {
      reset = NGHTTP2_CANCEL;
    }
    if (reset && !std::exchange(s.reset_sent, true))
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, *reset);
  }
}

asio::awaitable<void> Session::ticker() {
  auto self = shared_from_this();
  const auto period = deadline_period(std::min(options->read_timeout, options->head_timeout), conn->write_timeout);
  while (!finished && !dead) {
    tick_timer.expires_after(period);
    error_code ec;
    co_await tick_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (finished || dead) break;
    check_deadlines();
    refresh_idle();
    wake();
  }
  wake();
}

asio::awaitable<void> Session::reader() {
  std::array<char, 16 * 1024> buf;
  while (!finished && !dead) {
    error_code ec;
    const size_t n =
        co_await conn->socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || finished) break;
    if (!receive(std::string_view(buf.data(), n))) break;
    wake();
  }
  dead = true;
  wake();
}

asio::awaitable<void> Session::writer() {
  std::string out;
  while (!dead) {
    dirty = false;
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) {
        dead = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (out.size() >= 256 * 1024) break;
    }
    if (!out.empty()) {
      // Every write has its deadline: a stalled file or event stream is reset on its
      // own, and a peer that takes nothing at all loses the connection.
      error_code ec;
      writing = true;
      conn->arm(conn->write_timeout);
      co_await asio::async_write(conn->socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      writing = false;
      conn->disarm();
      was_idle = false;
      refresh_idle();
      if (ec) break;
      if (nghttp2_session_want_write(session)) continue;
    }
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
    if (dirty) continue;
    wake_timer.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await wake_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  finished = true;
  dead = true;
  tick_timer.cancel();
  error_code ignored;
  conn->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  conn->socket.cancel(ignored);
}

}  // namespace h2

asio::awaitable<void> serve_http2(std::shared_ptr<ConnectionState> conn, std::string read, RouterHandle router,
                                  std::shared_ptr<const ConnectionOptions> options) {
  if (!conn->head_holds(kHttp2ConnectionCost + read.size())) co_return;
  auto self = std::make_shared<h2::Session>(conn, std::move(router), std::move(options));
  if (!self->start(read)) co_return;
  std::weak_ptr<h2::Session> weak = self;
  conn->on_stop = [weak] {
    if (auto s = weak.lock()) s->stop_gracefully();
  };
  if (conn->stopping) self->stop_gracefully();
  self->refresh_idle();
  asio::co_spawn(conn->socket.get_executor(), self->ticker(), asio::detached);
  using namespace asio::experimental::awaitable_operators;
  co_await (self->reader() && self->writer());
  self->dead = true;
  self->tick_timer.cancel();
  conn->on_stop = nullptr;
  auto streams = std::move(self->streams);
  self->streams.clear();
  for (auto& [id, s] : streams) {
    held_counters().h2_streams.fetch_sub(1, std::memory_order_relaxed);
    self->end_stream(*s);
  }
}

}  // namespace vm::http
