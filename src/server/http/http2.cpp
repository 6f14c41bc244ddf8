// HTTP/2 by prior knowledge (no TLS, no upgrade) with libnghttp2, under the same router
// as HTTP/1.1. One reader and one writer coroutine per connection, both on the
// socket's executor (one I/O thread), share the nghttp2 session; each request runs as
// its own task on that executor. Bodies are pulled by nghttp2 as the peer's flow-control window allows:
// a stream holds at most one piece (kPiece) of its body, so a slow reader costs no
// more than that. File pieces are read straight from the page cache when resident
// (preadv2 with RWF_NOWAIT) and on the blocking pool otherwise.
#include <nghttp2/nghttp2.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/text.h"
#include "server/http/connection.h"
#include "server/http/connection_state.h"
#include "server/http/file_body.h"

namespace vm::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr size_t kPiece = 64 * 1024;
// What a request body may hold in memory; the routes' own limit (2 MiB) is below.
constexpr size_t kBodyCap = 2 * 1024 * 1024 + 1;
constexpr uint32_t kMaxStreams = 100;

struct Stream;

struct H2Body final : BodySource {
  std::string data;
  bool too_large = false;
  bool used = false;
  asio::awaitable<BodyRead> read_all(size_t limit) override {
    BodyRead out;
    if (used) {
      out.status = BodyRead::Status::Failed;
      out.reason = "body already read";
      co_return out;
    }
    used = true;
    if (too_large || data.size() > limit) {
      out.status = BodyRead::Status::TooLarge;
      co_return out;
    }
    out.data = std::move(data);
    co_return out;
  }
};

struct Stream {
  int32_t id = 0;
  Request req;
  std::shared_ptr<H2Body> body = std::make_shared<H2Body>();
  bool dispatched = false;
  bool closed = false;
  // The answer's body as nghttp2 pulls it.
  Body source;
  bool paced = false;  // a file or a stream: no write deadline while it is open
  std::string owned;   // the piece being sent
  std::string_view view;
  bool source_done = false;
  bool fetching = false;
  // Ends a fetch that waits for an event-stream piece once the stream or session is
  // gone, so that no task outlives its connection until the next keep-alive.
  asio::cancellation_signal cancel;
  void end() {
    closed = true;
    if (fetching) cancel.emit(asio::cancellation_type::terminal);
  }
  uint64_t file_offset = 0, file_left = 0;
};

bool body_forbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

bool connection_specific(std::string_view name) {
  return iequals_ascii(name, "connection") || iequals_ascii(name, "keep-alive") ||
         iequals_ascii(name, "proxy-connection") || iequals_ascii(name, "transfer-encoding") ||
         iequals_ascii(name, "upgrade") || iequals_ascii(name, "content-length");
}

struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<ConnectionState> c, RouterHandle r, std::shared_ptr<const ConnectionOptions> o)
      : conn(std::move(c)), router(std::move(r)), options(std::move(o)), wake_timer(conn->socket.get_executor()) {}
  ~Session() {
    if (session) nghttp2_session_del(session);
  }

  std::shared_ptr<ConnectionState> conn;
  RouterHandle router;
  std::shared_ptr<const ConnectionOptions> options;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams;
  asio::steady_timer wake_timer;
  bool dirty = false;
  bool dead = false;       // reader saw the end, or a fatal protocol error
  bool finished = false;   // writer done

  void wake() {
    dirty = true;
    wake_timer.cancel();
  }

  void update_idle() {
    conn->idle = streams.empty();
    if (streams.empty() && !conn->stopping) {
      conn->arm(options->read_timeout);
    } else {
      conn->disarm();
    }
  }

  bool any_paced() const {
    for (const auto& [id, s] : streams)
      if (s->paced) return true;
    return false;
  }

  void dispatch(const std::shared_ptr<Stream>& s) {
    if (s->dispatched) return;
    s->dispatched = true;
    if (!s->body->data.empty() || s->body->too_large) s->req.body = s->body;
    asio::co_spawn(conn->socket.get_executor(), run_request(shared_from_this(), s), asio::detached);
  }

  static asio::awaitable<void> run_request(std::shared_ptr<Session> self, std::shared_ptr<Stream> s) {
    Response res;
    try {
      res = co_await self->router->handle(s->req);
    } catch (const std::exception&) {
      res = text_response(500, "internal error");
    }
    s->req.body.reset();
    if (self->dead || s->closed) co_return;
    self->submit(s, std::move(res));
    self->wake();
  }

  void submit(const std::shared_ptr<Stream>& s, Response res) {
    const bool head = s->req.method == "HEAD";
    const bool send_body = !head && !body_forbidden(res.status);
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
    add("date", http_date(std::time(nullptr)));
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
      s->paced = true;
      s->file_offset = f->offset;
      s->file_left = f->length;
      s->source_done = f->length == 0;
    } else {
      s->paced = true;
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = &Session::read_body;
    nghttp2_submit_response(session, s->id, nva.data(), nva.size(), &provider);
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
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

  // The next piece of a paced body; resumes the stream when it is there.
  static asio::awaitable<void> fetch(std::shared_ptr<Session> self, std::shared_ptr<Stream> s) {
    // co_spawn may start this inline, inside nghttp2's read callback: a piece that is ready
    // at once would then resume the stream before it is deferred, and it would stay deferred.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    bool failed = false;
    try {
      if (auto* f = std::get_if<FileRange>(&s->source)) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(s->file_left, kPiece));
        std::string piece = std::move(s->owned);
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
        auto piece = co_await p->next();
        if (!piece) {
          s->source_done = true;
          s->owned.clear();
        } else {
          s->owned = std::move(*piece);
        }
      }
    } catch (const std::exception&) {
      failed = true;
    }
    s->fetching = false;
    if (self->dead || s->closed) co_return;
    if (failed) {
      nghttp2_submit_rst_stream(self->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    } else {
      s->view = s->owned;
      nghttp2_session_resume_data(self->session, s->id);
    }
    self->wake();
  }

  // Callbacks.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    self->streams[s->id] = s;
    self->update_idle();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams.find(frame->hd.stream_id);
    if (it == self->streams.end()) return 0;
    Stream& s = *it->second;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s.req.method = std::string(v);
    } else if (n == ":path") {
      s.req.target = std::string(v);
    } else if (!n.empty() && n.front() == ':') {
      // :authority and :scheme: the Host rule reads only a host header.
    } else {
      // Cookie crumbs stay separate headers: the access check reads each Cookie header
      // on its own, as it does over HTTP/1.1.
      s.req.headers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams.find(stream_id);
    if (it == self->streams.end()) return 0;
    Stream& s = *it->second;
    if (s.dispatched) return 0;
    if (s.body->data.size() + len > kBodyCap) {
      // The answer (413) need not wait for a body that is refused anyway.
      s.body->too_large = true;
      s.body->data.clear();
      self->dispatch(it->second);
      return 0;
    }
    s.body->data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto it = self->streams.find(frame->hd.stream_id);
      if (it != self->streams.end()) self->dispatch(it->second);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams.find(stream_id);
    if (it == self->streams.end()) return 0;
    auto s = std::move(it->second);
    self->streams.erase(it);
    s->end();
    self->update_idle();
    return 0;
  }

  bool start(std::string_view first) {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    const int rv = nghttp2_session_server_new(&session, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams}};
    if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1) != 0) return false;
    return receive(first);
  }

  bool receive(std::string_view bytes) {
    const ssize_t n =
        nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return n >= 0;
  }

  void stop_gracefully() {
    if (dead) return;
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wake();
  }

  asio::awaitable<void> reader() {
    std::array<char, 16 * 1024> buf;
    while (!finished) {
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

  asio::awaitable<void> writer() {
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
        error_code ec;
        const bool deadline = !any_paced();
        if (deadline) conn->arm(conn->write_timeout);
        co_await asio::async_write(conn->socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        update_idle();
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
    error_code ignored;
    conn->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn->socket.cancel(ignored);
  }
};

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<ConnectionState> conn, std::string read, RouterHandle router,
                                  std::shared_ptr<const ConnectionOptions> options) {
  auto self = std::make_shared<Session>(conn, std::move(router), std::move(options));
  if (!self->start(read)) co_return;
  std::weak_ptr<Session> weak = self;
  conn->on_stop = [weak] {
    if (auto s = weak.lock()) s->stop_gracefully();
  };
  if (conn->stopping) self->stop_gracefully();
  self->update_idle();
  using namespace asio::experimental::awaitable_operators;
  co_await (self->reader() && self->writer());
  self->dead = true;
  conn->on_stop = nullptr;
  auto streams = std::move(self->streams);
  self->streams.clear();
  for (auto& [id, s] : streams) s->end();
}

}  // namespace vm::http
