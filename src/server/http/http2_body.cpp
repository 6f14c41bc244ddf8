// Request bodies on HTTP/2: flow control that we run ourselves. A stream gets window
// only as its route reads its body, and a route reads only after the Host and access
// checks passed; the connection's window comes back for every byte, read, dropped or
// lost with its stream.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/counters.h"
#include "server/http/http2_session.h"

namespace vm::http::h2 {

namespace asio = boost::asio;
using boost::system::error_code;

void Session::release_body(H2Body& b) {
  if (b.held == 0) return;
  held_body -= b.held;
  held_counters().body_bytes.fetch_sub(static_cast<int64_t>(b.held), std::memory_order_relaxed);
  b.held = 0;
  // Readers waiting for room under the connection's bound may go on.
  for (auto& [id, s] : streams)
    if (s->body && s->body->reading) s->body->wake.cancel();
}

void Session::return_connection_window(H2Body& b) {
  if (b.unreturned && !dead) nghttp2_session_consume_connection(session, b.unreturned);
  b.unreturned = 0;
}

bool Session::oldest_reader(int32_t id) const {
  for (const auto& [sid, s] : streams)
    if (s->body && s->body->reading && !s->body->gone) return sid == id;
  return false;
}

void Session::discard_body(H2Body& b) {
  if (b.discard) return;
  b.discard = true;
  return_connection_window(b);
  b.pending.clear();
  b.pending.shrink_to_fit();
  release_body(b);
  wake();
}

asio::awaitable<BodyRead> H2Body::read_all(size_t limit) {
  BodyRead out;
  if (used) {
    out.status = BodyRead::Status::Failed;
    out.reason = "body already read";
    co_return out;
  }
  used = reading = true;
  started = Clock::now();
  if (auto self = session.lock()) self->return_connection_window(*this);
  for (;;) {
    auto self = session.lock();
    if (!self || self->dead || gone) {
      out.status = BodyRead::Status::Failed;
      out.reason = "stream closed";
      break;
    }
    if (!pending.empty()) {
      if (out.data.size() + pending.size() > limit) {
        out.status = BodyRead::Status::TooLarge;
        break;
      }
      // The stream's window reopens only while the connection's bodies are under their
      // bound (what this read keeps stays counted); past it only the oldest reader goes
      // on, the others wait for a body to end.
      if (self->held_body <= kConnectionBodyBound || ended || self->oldest_reader(stream_id)) {
        const size_t n = pending.size();
        out.data += pending;
        pending.clear();
        nghttp2_session_consume_stream(self->session, stream_id, n);
        self->wake();
        if (ended) break;
      }
    } else if (ended) {
      break;
    }
    self->refresh_idle();
    self.reset();
    wake.expires_at(Clock::time_point::max());
    error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  reading = false;
  if (out.status != BodyRead::Status::Ok) out.data.clear();
  if (auto self = session.lock()) {
    if (out.status != BodyRead::Status::Ok) {
      self->discard_body(*this);
    } else {
      self->release_body(*this);
    }
    self->refresh_idle();
  }
  co_return out;
}

}  // namespace vm::http::h2
