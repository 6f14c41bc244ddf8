// HTTP/2 by prior knowledge (no TLS, no upgrade) with libnghttp2, under the same router
// as HTTP/1.1. One reader and one writer coroutine per connection, both on the
// socket's executor (one I/O thread), share the nghttp2 session; each request runs as
// its own task on that executor. Bodies are pulled by nghttp2 as the peer's flow-control window allows:
// a stream holds at most one piece (kPiece) of its body, so a slow reader costs no
// more than that. File pieces are read straight from the page cache when resident
// (preadv2 with RWF_NOWAIT) and on the blocking pool otherwise.
//
// What a peer can make the connection hold is bounded as on HTTP/1.1, whatever it
// sends: header lists while they are decoded, request bodies by flow control that we
// run ourselves (a stream gets window only as its route reads its body, and a route
// reads only after the Host and access checks passed; the connection's window comes
// back for every byte, read, dropped or lost with its stream), file answers per
// connection, per peer and against the descriptor budget, and every stream by
// deadlines that measure progress.
#include <nghttp2/nghttp2.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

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
#include "server/http/counters.h"
#include "server/http/file_body.h"
#include "server/http/file_share.h"
#include "server/http/http_date.h"

namespace vm::http {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPiece = kUncachedPiece;
constexpr uint32_t kMaxStreams = 100;
// Fields of one header list (each costs a record beside its bytes); browsers send a
// few dozen, cookie crumbs included.
constexpr size_t kMaxHeaderFields = 256;
// What one connection's request bodies may hold together, read or waiting to be read:
// two bodies at the routes' own limit (2 MiB). Past it only the oldest reader takes
// more (so one body always moves and ends); the others wait, each holding back only
// its own stream's window: their bytes gave the connection's window back on arrival.
constexpr size_t kConnectionBodyBound = 4 * 1024 * 1024;
// A body no one reads is dropped as it comes, its window still given, so that a client
// still sending sees the answer, as HTTP/1.1 lingers; past kLingerLimit or kLingerTime
// after the answer the stream is reset.

struct Session;

// A request body as its route reads it. DATA is kept only up to the stream's window,
// which reopens only as the route takes what arrived.
struct H2Body final : BodySource {
  H2Body(std::weak_ptr<Session> s, int32_t id, const asio::any_io_executor& ex)
      : session(std::move(s)), stream_id(id), wake(ex) {}
  asio::awaitable<BodyRead> read_all(size_t limit) override;

  std::weak_ptr<Session> session;
  int32_t stream_id;
  std::string pending;  // received, not taken by a read yet
  size_t held = 0;      // pending plus what the read under way took (counted by the session)
  // Bytes of pending whose connection window is not given back yet: those that came
  // before the route began to read (so that bodies sent before the checks stay under
  // the connection's window).
  size_t unreturned = 0;
  uint64_t received = 0;
  Clock::time_point started{};
  bool ended = false;    // END_STREAM seen
  bool gone = false;     // the stream closed or was reset
  bool discard = false;  // no one will read on: DATA is dropped as it comes
  bool used = false;
  bool reading = false;
  asio::steady_timer wake;
};

struct Stream {
  int32_t id = 0;
  Request req;
  Clock::time_point progress = Clock::now();
  size_t header_bytes = 0, header_fields = 0;
  bool header_overflow = false;
  bool headers_done = false;
  bool remote_done = false;  // END_STREAM received
  std::shared_ptr<H2Body> body;
  bool answered = false;
  bool closed = false;
  size_t discarded = 0;
  bool reset_sent = false;
  std::optional<Clock::time_point> lingering;  // since the answer ended, the request not
  bool file = false;  // counted among the connection's file streams
  // A file answer past the connection's bound: it waits, its descriptor closed, until
  // one of the connection's file streams ends; then its route runs again.
  std::optional<Clock::time_point> waiting_since;
  std::shared_ptr<FileClaim> claim;  // its place in the peer's share of file answers
  // The answer's body as nghttp2 pulls it.
  Body source;
  std::string owned;  // the piece being sent
  std::string_view view;
  bool source_done = false;
  bool fetching = false;
  // Ends a fetch that waits for an event-stream piece once the stream or session is
  // gone, so that no task outlives its connection until the next keep-alive.
  asio::cancellation_signal cancel;
  uint64_t file_offset = 0, file_left = 0;
};

bool connection_specific(std::string_view name) {
  return iequals_ascii(name, "connection") || iequals_ascii(name, "keep-alive") ||
         iequals_ascii(name, "proxy-connection") || iequals_ascii(name, "transfer-encoding") ||
         iequals_ascii(name, "upgrade") || iequals_ascii(name, "content-length");
}

struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<ConnectionState> c, RouterHandle r, std::shared_ptr<const ConnectionOptions> o)
      : conn(std::move(c)),
        router(std::move(r)),
        options(std::move(o)),
        wake_timer(conn->socket.get_executor()),
        tick_timer(conn->socket.get_executor()) {}
  ~Session() {
    if (session) nghttp2_session_del(session);
  }

  std::shared_ptr<ConnectionState> conn;
  RouterHandle router;
  std::shared_ptr<const ConnectionOptions> options;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams;
  asio::steady_timer wake_timer;
  asio::steady_timer tick_timer;
  bool dirty = false;
  bool dead = false;       // reader saw the end, or a fatal protocol error
  bool finished = false;   // writer done
  bool writing = false;
  bool was_idle = true;
  size_t held_body = 0;    // what every H2Body of the connection holds
  size_t file_streams = 0;
  std::deque<std::weak_ptr<Stream>> waiting_files;  // oldest first
  // The header block being received: its bytes on the wire and decoded.
  size_t block_wire = 0, block_decoded = 0;

  void wake() {
    dirty = true;
    wake_timer.cancel();
  }

  // Whether the stream waits for its peer: for the rest of its header block, for body
  // bytes its route is reading, or for window to send its answer.
  bool waits_on_peer(const Stream& s) const {
    if (!s.headers_done || s.lingering || s.waiting_since) return true;
    if (s.body && s.body->reading && s.body->pending.empty() && !s.body->ended) return true;
    if (s.answered) return send_window_shut(s);
    return false;
  }

  bool send_window_shut(const Stream& s) const {
    return nghttp2_session_get_stream_remote_window_size(session, s.id) <= 0 ||
           nghttp2_session_get_remote_window_size(session) <= 0;
  }

  // A connection whose streams all wait on the peer is idle: evictable, and closed once
  // the read timeout passes without progress.
  void refresh_idle() {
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

  void release_body(H2Body& b) {
    if (b.held == 0) return;
    held_body -= b.held;
    held_counters().body_bytes.fetch_sub(static_cast<int64_t>(b.held), std::memory_order_relaxed);
    b.held = 0;
    // Readers waiting for room under the connection's bound may go on.
    for (auto& [id, s] : streams)
      if (s->body && s->body->reading) s->body->wake.cancel();
  }

  // Gives back the connection's window for the body's bytes that still hold it.
  void return_connection_window(H2Body& b) {
    if (b.unreturned && !dead) nghttp2_session_consume_connection(session, b.unreturned);
    b.unreturned = 0;
  }

  // The oldest stream whose route is reading its body: it may take more past the bound.
  bool oldest_reader(int32_t id) const {
    for (const auto& [sid, s] : streams)
      if (s->body && s->body->reading && !s->body->gone) return sid == id;
    return false;
  }

  // No one reads this body any more: what is kept is dropped, and the connection's
  // window given back (the stream's stays shut, so the peer sends at most its window).
  void discard_body(H2Body& b) {
    if (b.discard) return;
    b.discard = true;
    return_connection_window(b);
    b.pending.clear();
    b.pending.shrink_to_fit();
    release_body(b);
    wake();
  }

  void end_stream(Stream& s) {
    s.closed = true;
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

  void dispatch(const std::shared_ptr<Stream>& s) {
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
    self->refresh_idle();
    self->wake();
  }

  // Runs the routes of file streams that waited, as places among the connection's file
  // streams free up; each place is taken at once, so that a later stream cannot pass.
  void start_waiting_files() {
    while (!dead && file_streams < options->max_file_streams && !waiting_files.empty()) {
      auto s = waiting_files.front().lock();
      waiting_files.pop_front();
      if (!s || s->closed || s->reset_sent) continue;
      s->waiting_since.reset();
      s->file = true;
      ++file_streams;
      asio::co_spawn(conn->socket.get_executor(), run_request(shared_from_this(), s), asio::detached);
    }
  }

  void refuse(const Stream& s) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
  }

  void submit(const std::shared_ptr<Stream>& s, Response res) {
    if (s->body && !s->body->reading) discard_body(*s->body);
    const bool head = s->req.method == "HEAD";
    const bool send_body = !head && !body_forbidden(res.status);
    if (sends_file(res, head)) {
      // Each file answer holds a descriptor: a few per connection, and never past the
      // budget that the connection caps leave for files, nor past the peer's share.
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
      if (file_budget_spent(*options, res, false)) return refuse(*s);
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

  Stream* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // Callbacks.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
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
    return 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    self->streams[s->id] = s;
    held_counters().h2_streams.fetch_add(1, std::memory_order_relaxed);
    self->refresh_idle();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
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

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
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

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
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

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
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

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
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

  bool start(std::string_view first) {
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

  // Resets the streams that made no progress within their deadline.
  void check_deadlines() {
    const auto now = Clock::now();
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

  asio::awaitable<void> ticker() {
    auto self = shared_from_this();
    const auto period = deadline_period(options->read_timeout, conn->write_timeout);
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

  asio::awaitable<void> reader() {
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
};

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
