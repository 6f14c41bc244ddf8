// Requests on HTTP/2 go to the router as tasks of their own, and their answers are
// submitted to nghttp2, which pulls the body as the peer's window allows: a stream holds
// at most one piece (kPiece) of it, and of a file no more than its window lets go
// (kMinFileRead at least), so a slow reader costs no more than that. File
// pieces are read straight from the page cache when resident (preadv2 with RWF_NOWAIT)
// and on the blocking pool otherwise. File answers are bounded per connection, per
// peer and by the descriptor budget.
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.h"
#include "server/http/compress.h"
#include "server/http/http2_session.h"
#include "server/http/http_date.h"

namespace vm::http::h2 {

namespace asio = boost::asio;

namespace {

bool connection_specific(std::string_view name) {
  return iequals_ascii(name, "connection") || iequals_ascii(name, "keep-alive") ||
         iequals_ascii(name, "proxy-connection") || iequals_ascii(name, "transfer-encoding") ||
         iequals_ascii(name, "upgrade") || iequals_ascii(name, "content-length");
}

}  // namespace

void Session::dispatch(const std::shared_ptr<Stream>& s) {
  s->headers_done = true;
  s->progress = Clock::now();
  if (s->header_overflow) {
    submit(s, text_response(431, "request header fields too large"));
    return;
  }
  if (!s->remote_done) {
    s->body = std::make_shared<H2Body>(weak_from_this(), s->id, conn->socket.get_executor());
    s->req.body = s->body;
  }
  s->req.authenticated = &conn->authenticated;
  ++streams_seen;
  if (routes_running >= kMaxStreams) {
    // Routes of reset streams still at work hold the places the peer was told of.
    refuse(*s);
    return;
  }
  s->scope = std::make_shared<RequestScope>();
  s->scope->peer = conn->peer;
  s->scope->connection = conn->id;
  s->req.scope = s->scope;
  start_route(s);
}

void Session::start_route(const std::shared_ptr<Stream>& s) {
  s->route_running = true;
  ++routes_running;
  asio::co_spawn(conn->socket.get_executor(), run_request(shared_from_this(), s), asio::detached);
}

void Session::note_reset(const Stream& s) {
  if (!s.route_running || dead) return;
  const auto now = Clock::now();
  while (!recent_resets.empty() && now - recent_resets.front() > kResetWindow) recent_resets.pop_front();
  recent_resets.push_back(now);
  ++resets_seen;
  const bool burst = recent_resets.size() > kResetBurst;
  const bool most = resets_seen >= kResetFloor && resets_seen * 2 > streams_seen;
  if (!burst && !most) return;
  std::fprintf(stderr, "http2: %s reset %llu running routes of %llu streams: connection closed\n", conn->peer.c_str(),
               static_cast<unsigned long long>(resets_seen), static_cast<unsigned long long>(streams_seen));
  nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
  wake();
}

asio::awaitable<void> Session::run_request(std::shared_ptr<Session> self, std::shared_ptr<Stream> s) {
  Response res;
  // A stream closed before its task started is not worth its route.
  if (!self->dead && !s->closed) res = co_await self->router->answer(s->req);
  s->route_running = false;
  --self->routes_running;
  s->req.body.reset();
  if (self->dead || s->closed) co_return;
  compress_answer(s->req, res);
  self->submit(s, std::move(res));
  self->refresh_idle();
  self->wake();
}

void Session::start_waiting_files() {
  while (!dead && file_streams < options->max_file_streams && !waiting_files.empty()) {
    auto s = waiting_files.front().lock();
    waiting_files.pop_front();
    if (!s || s->closed || s->reset_sent) continue;
    s->waiting_since.reset();
    s->file = true;
    ++file_streams;
    start_route(s);
  }
}

void Session::refuse(const Stream& s) {
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
}

void Session::submit(const std::shared_ptr<Stream>& s, Response res) {
  if (s->body && !s->body->reading) discard_body(*s->body);
  const bool head = s->req.method == "HEAD";
  const bool send_body = !head && !body_forbidden(res.status);
  if (sends_file(res, head)) {
    // Each file answer holds a descriptor: a few per connection, and a place in the
    // peer's share of the file budget (file_share.h).
    if (!s->file && file_streams >= options->max_file_streams) {
      // Without its descriptor meanwhile: a file route is a GET, running it again
      // when a place is free costs an open. The peer is told 100 streams, so a
      // refusal here would lose requests a conforming client may make.
      s->waiting_since = Clock::now();
      waiting_files.push_back(s);
      return;
    }
    if (!s->file) {
      s->file = true;
      ++file_streams;
    }
    if (options->file_shares) {
      std::weak_ptr<Session> weak = weak_from_this();
      s->claim = options->file_shares->claim(conn->peer, conn->socket.get_executor(), [weak, id = s->id] {
        auto self = weak.lock();
        if (!self || self->dead) return;
        if (Stream* st = self->find(id); st && !std::exchange(st->reset_sent, true)) {
          nghttp2_submit_rst_stream(self->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          self->wake();
        }
      });
      if (!s->claim) return refuse(*s);
    }
  } else if (s->file) {
    // Ran again after waiting, and no longer a file answer: its place goes on.
    s->file = false;
    --file_streams;
    start_waiting_files();
  }
  s->answered = true;
  s->progress = Clock::now();
  std::vector<std::string> texts;  // names lower-cased, values kept alive for the call
  texts.reserve(res.headers.size() * 2 + 6);
  std::vector<std::pair<size_t, size_t>> pairs;
  auto add = [&](std::string name, std::string value) {
    texts.push_back(std::move(name));
    texts.push_back(std::move(value));
    pairs.push_back({texts.size() - 2, texts.size() - 1});
  };
  add(":status", to_text(res.status));
  for (auto& h : res.headers) {
    if (connection_specific(h.name)) continue;
    add(ascii_lower(h.name), std::move(h.value));
  }
  if (!body_forbidden(res.status)) {
    if (auto len = res.known_length()) add("content-length", to_text_u(*len));
  }
  add("date", current_http_date());
  std::vector<nghttp2_nv> nva;
  nva.reserve(pairs.size());
  for (auto [n, v] : pairs) {
    nva.push_back({reinterpret_cast<uint8_t*>(texts[n].data()), reinterpret_cast<uint8_t*>(texts[v].data()),
                   texts[n].size(), texts[v].size(), NGHTTP2_NV_FLAG_NONE});
  }
  if (!send_body) {
    nghttp2_submit_response(session, s->id, nva.data(), nva.size(), nullptr);
    return;
  }
  s->source = std::move(res.body);
  if (auto* str = std::get_if<std::string>(&s->source)) {
    s->view = *str;
    s->source_done = true;
  } else if (auto* st = std::get_if<StaticBytes>(&s->source)) {
    s->view = st->data;
    s->source_done = true;
  } else if (auto* f = std::get_if<FileRange>(&s->source)) {
    s->file_offset = f->offset;
    s->file_left = f->length;
    s->source_done = f->length == 0;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = &Session::read_body;
  nghttp2_submit_response(session, s->id, nva.data(), nva.size(), &provider);
}

ssize_t Session::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Session*>(user);
  auto* s = static_cast<Stream*>(source->ptr);
  if (!s->view.empty()) {
    const size_t n = std::min(length, s->view.size());
    std::memcpy(buf, s->view.data(), n);
    s->view.remove_prefix(n);
    if (s->view.empty() && s->source_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (s->source_done) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  if (!s->fetching) {
    auto it = self->streams.find(s->id);
    if (it == self->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    s->fetching = true;
    asio::co_spawn(self->conn->socket.get_executor(), fetch(self->shared_from_this(), it->second),
                   asio::bind_cancellation_slot(s->cancel.slot(), asio::detached));
  }
  return NGHTTP2_ERR_DEFERRED;
}

asio::awaitable<void> Session::fetch(std::shared_ptr<Session> self, std::shared_ptr<Stream> s) {
  // co_spawn may start this inline, inside nghttp2's read callback: a piece that is ready
  // at once would then resume the stream before it is deferred, and it would stay deferred.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  bool failed = false;
  try {
    if (auto* f = std::get_if<FileRange>(&s->source)) {
      // No more than the windows let go soon: a stream whose window is nearly shut
      // holds a small read, not a whole piece.
      const int32_t window = std::min(nghttp2_session_get_stream_remote_window_size(self->session, s->id),
                                      nghttp2_session_get_remote_window_size(self->session));
      const size_t sendable = std::clamp<size_t>(static_cast<size_t>(std::max(window, 0)), kMinFileRead, kPiece);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(s->file_left, sendable));
      std::string piece = std::move(s->owned);
      if (piece.capacity() > 2 * want) piece = std::string();
      piece.resize(want);
      iovec iov{};
      iov.iov_base = piece.data();
      iov.iov_len = want;
      ssize_t n = ::preadv2(*f->fd, &iov, 1, static_cast<off_t>(s->file_offset), RWF_NOWAIT);
      if (n != static_cast<ssize_t>(want)) piece = co_await read_file_piece(f->fd, s->file_offset, want, std::move(piece));
      if (piece.size() != want) {
        failed = true;  // shrank: the length is promised
      } else {
        s->file_offset += want;
        s->file_left -= want;
        s->owned = std::move(piece);
        if (s->file_left == 0) s->source_done = true;
      }
    } else if (auto* p = std::get_if<PullStream>(&s->source)) {
      // The piece sent goes back to its reader, to be written into again: a stalled
      // stream holds one piece.
      if (p->recycle && s->owned.capacity() > 0) p->recycle(std::exchange(s->owned, std::string()));
      s->owned = std::string();
      auto piece = co_await p->next();
      if (!piece) {
        s->source_done = true;
        s->owned.clear();
      } else {
        s->owned = std::move(*piece);
      }
    }
  } catch (...) {
    failed = true;  // the stream is reset
  }
  s->fetching = false;
  if (self->dead || s->closed) {
    s->source = std::string();
    co_return;
  }
  if (failed) {
    nghttp2_submit_rst_stream(self->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
  } else {
    s->view = s->owned;
    nghttp2_session_resume_data(self->session, s->id);
  }
  self->wake();
}

}  // namespace vm::http::h2
