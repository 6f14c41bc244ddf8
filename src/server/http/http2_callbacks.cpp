// nghttp2's callbacks for one connection: header lists bounded while they are decoded,
// request DATA kept for its route or dropped, and each stream's start, progress and end.
#include "server/http/connection_set.h"
#include "server/http/counters.h"
#include "server/http/http2_session.h"

namespace vm::http::h2 {

int Session::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  auto* self = static_cast<Session*>(user);
  if (hd->type == NGHTTP2_HEADERS) {
    self->block_wire = hd->length;
    self->block_decoded = 0;
  } else if (hd->type == NGHTTP2_CONTINUATION) {
    self->block_wire += hd->length;
  } else {
    return 0;
  }
  // One header block on the wire: the header limit and one frame of slack.
  if (self->block_wire > self->options->header_limit + 16 * 1024) return NGHTTP2_ERR_CALLBACK_FAILURE;
  // What the block will have made us keep once this frame is in, on the wire and
  // decoded: counted against the head budget, which may close the connection.
  if (!self->conn->head_holds((self->conn->first_head_done ? 0 : kHttp2ConnectionCost) + self->block_wire +
                              self->block_decoded))
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->id = frame->hd.stream_id;
  self->streams[s->id] = s;
  held_counters().h2_streams.fetch_add(1, std::memory_order_relaxed);
  self->refresh_idle();
  return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Session*>(user);
  // Many small references to one large table entry decode to far more than they
  // weigh: a block that decodes to several header limits is an attack on the
  // connection, not a request.
  self->block_decoded += namelen + valuelen;
  if (self->block_decoded > 4 * self->options->header_limit) return NGHTTP2_ERR_CALLBACK_FAILURE;
  Stream* s = self->find(frame->hd.stream_id);
  // Trailers are read and dropped: the route may be reading the request already.
  if (!s || s->headers_done || frame->headers.cat != NGHTTP2_HCAT_REQUEST || s->header_overflow) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (s->header_bytes + namelen + valuelen > self->options->header_limit ||
      s->header_fields + 1 > kMaxHeaderFields) {
    // Kept no further: the stream is answered 431 once its block ends.
    s->header_overflow = true;
    held_counters().header_bytes.fetch_sub(static_cast<int64_t>(s->header_bytes), std::memory_order_relaxed);
    s->header_bytes = 0;
    s->req = Request{};
    return 0;
  }
  s->header_bytes += namelen + valuelen;
  ++s->header_fields;
  held_counters().header_bytes.fetch_add(static_cast<int64_t>(namelen + valuelen), std::memory_order_relaxed);
  if (n == ":method") {
    s->req.method = std::string(v);
  } else if (n == ":path") {
    s->req.target = std::string(v);
  } else if (n == ":authority") {
    s->req.authority = std::string(v);
  } else if (!n.empty() && n.front() == ':') {
    // :scheme: we serve one.
  } else {
    // Cookie crumbs stay separate headers: the access check reads each Cookie header
    // on its own, as it does over HTTP/1.1.
    s->req.headers.push_back({std::string(n), std::string(v)});
  }
  return 0;
}

int Session::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user) {
  auto* self = static_cast<Session*>(user);
  Stream* s = self->find(stream_id);
  if (s) s->progress = Clock::now();
  if (!s || !s->body || s->body->discard) {
    if (s && s->discarded < kLingerLimit) {
      s->discarded += len;
      nghttp2_session_consume(session, stream_id, len);
    } else {
      nghttp2_session_consume_connection(session, len);
      if (s && !std::exchange(s->reset_sent, true))
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }
  H2Body& b = *s->body;
  b.pending.append(reinterpret_cast<const char*>(data), len);
  if (b.reading) {
    nghttp2_session_consume_connection(session, len);
  } else {
    b.unreturned += len;
  }
  b.held += len;
  b.received += len;
  self->held_body += len;
  held_counters().body_bytes.fetch_add(static_cast<int64_t>(len), std::memory_order_relaxed);
  b.wake.cancel();
  return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    // Before the stream closes (nghttp2 closes it after this callback).
    if (Stream* s = self->find(frame->hd.stream_id)) self->note_reset(*s);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) self->conn->head_complete();
  auto it = self->streams.find(frame->hd.stream_id);
  if (it == self->streams.end()) return 0;
  const std::shared_ptr<Stream>& s = it->second;
  const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (end) s->remote_done = true;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->headers_done) {
    self->dispatch(s);
  } else if (end && s->body) {
    s->body->ended = true;
    s->body->wake.cancel();
  }
  self->refresh_idle();
  return 0;
}

int Session::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = self->find(frame->hd.stream_id);
  if (!s) return 0;
  s->progress = Clock::now();
  if (s->claim && frame->hd.type == NGHTTP2_DATA) s->claim->progressed();
  // The answer is complete while the request is not: its body is dropped as it comes
  // for a little while (check_deadlines), then a reset ends the stream.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !s->remote_done) s->lingering = Clock::now();
  return 0;
}

int Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* self = static_cast<Session*>(user);
  auto it = self->streams.find(stream_id);
  if (it == self->streams.end()) return 0;
  auto s = std::move(it->second);
  self->streams.erase(it);
  held_counters().h2_streams.fetch_sub(1, std::memory_order_relaxed);
  self->end_stream(*s);
  self->refresh_idle();
  return 0;
}

}  // namespace vm::http::h2
