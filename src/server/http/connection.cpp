#include "server/http/connection.h"

#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <atomic>
#include <ctime>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "core/text.h"
#include "server/http/connection_state.h"
#include "server/http/counters.h"
#include "server/http/file_body.h"

namespace vm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr size_t kChunk = 64 * 1024;
// What a connection that is closed with a body still unread reads and drops first, so
// that the peer sees the answer rather than a reset.
constexpr size_t kLingerLimit = 4 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
// What an evicted connection is given to finish before it is closed.
constexpr auto kEvictionGrace = std::chrono::seconds(1);
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::atomic<uint64_t> next_connection_id{1};

}  // namespace

ConnectionState::ConnectionState(asio::ip::tcp::socket s)
    : id(next_connection_id.fetch_add(1)), socket(std::move(s)), watchdog(socket.get_executor()) {
  error_code ignored;
  socket.non_blocking(true, ignored);
  held_counters().connections.fetch_add(1, std::memory_order_relaxed);
}

ConnectionState::~ConnectionState() { held_counters().connections.fetch_sub(1, std::memory_order_relaxed); }

ConnectionCaps connection_caps(size_t descriptor_limit) {
  // A quarter (at least 64) stays for files, children, the catalog and the listener.
  const size_t reserve = std::max<size_t>(64, descriptor_limit / 4);
  ConnectionCaps c;
  c.total = descriptor_limit > reserve + 16 ? descriptor_limit - reserve : 16;
  c.total = std::min<size_t>(c.total, 65536);
  // One peer never takes every place: phones still get in beside a renderer gone wild.
  c.per_peer = std::max<size_t>(8, c.total * 3 / 4);
  c.files = std::max<size_t>(16, reserve / 2);
  return c;
}

namespace {

// Asks one connection to stop: at once when idle, else after the exchange in progress
// (evicted: within the grace).
void ask_to_stop(std::shared_ptr<ConnectionState> c, bool evicted = false) {
  asio::post(c->socket.get_executor(), [c, evicted] {
    c->stopping = true;
    if (evicted) c->close_by = ConnectionState::Clock::now() + kEvictionGrace;
    if (c->on_stop) {
      c->on_stop();
      return;
    }
    error_code ignored;
    if (c->idle) c->socket.cancel(ignored);
  });
}

}  // namespace

ConnectionSet::ConnectionSet() : ConnectionSet(ConnectionCaps{SIZE_MAX, SIZE_MAX}) {}

ConnectionSet::ConnectionSet(ConnectionCaps caps) : caps_(caps) {}

// Under the lock. Marks the victim evicted at once, so that a burst of newcomers
// closes as many connections as it needs and no more.
bool ConnectionSet::evict_one(const std::string* peer) {
  // Passes in the order of the class comment: idle and never authorised, idle, never
  // authorised.
  for (int pass = 0; pass < 3; ++pass) {
    for (auto& [id, e] : open_) {
      if (e.evicted || (peer && e.peer != *peer)) continue;
      auto c = e.conn.lock();
      if (!c) continue;
      const bool idle = c->idle.load(), authorised = c->authenticated.load(std::memory_order_relaxed);
      if (pass == 0 && !(idle && !authorised)) continue;
      if (pass == 1 && !idle) continue;
      if (pass == 2 && authorised) continue;
      e.evicted = true;
      --counted_;
      --per_peer_[e.peer];
      ask_to_stop(std::move(c), /*evicted=*/true);
      return true;
    }
  }
  return false;
}

bool ConnectionSet::admit(const std::string& peer) {
  std::lock_guard lock(mutex_);
  if (per_peer_[peer] >= caps_.per_peer && !evict_one(&peer)) return false;
  if (counted_ >= caps_.total && !evict_one(nullptr)) return false;
  return true;
}

void ConnectionSet::add(const std::shared_ptr<ConnectionState>& c, const std::string& peer) {
  std::lock_guard lock(mutex_);
  open_[c->id] = Entry{c, peer, false};
  ++counted_;
  ++per_peer_[peer];
}

void ConnectionSet::remove(uint64_t id) {
  std::shared_ptr<Channel> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it != open_.end()) {
      if (!it->second.evicted) {
        --counted_;
        if (--per_peer_[it->second.peer] == 0) per_peer_.erase(it->second.peer);
      } else if (per_peer_[it->second.peer] == 0) {
        per_peer_.erase(it->second.peer);
      }
      open_.erase(it);
    }
    if (open_.empty()) waiter = std::exchange(empty_waiter_, nullptr);
  }
  if (waiter) waiter->try_send(error_code{});
}

void ConnectionSet::request_stop() {
  std::vector<std::shared_ptr<ConnectionState>> live;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, e] : open_)
      if (auto c = e.conn.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) ask_to_stop(std::move(c));
}

bool ConnectionSet::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

size_t ConnectionSet::size() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

asio::awaitable<void> ConnectionSet::wait_empty() {
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<Channel>(ex, 1);
  {
    std::lock_guard lock(mutex_);
    if (open_.empty()) co_return;
    empty_waiter_ = ch;
  }
  error_code ec;
  co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

bool file_budget_spent(const ConnectionOptions& options, const Response& res, bool head_request) {
  if (head_request || !options.max_file_bodies || !std::holds_alternative<FileRange>(res.body)) return false;
  // The answer's own descriptor is counted already.
  return held_counters().file_bodies.load(std::memory_order_relaxed) > static_cast<int64_t>(options.max_file_bodies);
}

std::string http_date(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [](int v) {
    std::string s = to_text(v);
    return s.size() < 2 ? "0" + s : s;
  };
  return std::string(kDays[tm.tm_wday]) + ", " + two(tm.tm_mday) + " " + kMonths[tm.tm_mon] + " " +
         to_text(tm.tm_year + 1900) + " " + two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" + two(tm.tm_sec) + " GMT";
}

namespace {

const std::string& cached_date() {
  thread_local int64_t cached_second = -1;
  thread_local std::string cached;
  const int64_t now = std::time(nullptr);
  if (now != cached_second) {
    cached = http_date(now);
    cached_second = now;
  }
  return cached;
}

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The body of one HTTP/1.1 request, read on demand from the connection.
class Http1Body final : public BodySource {
 public:
  Http1Body(ConnectionState& conn, beast::flat_buffer& buffer, Parser& parser, bool expect_continue,
            std::chrono::steady_clock::duration timeout)
      : conn_(conn), buffer_(buffer), parser_(parser), expect_continue_(expect_continue), timeout_(timeout) {}

  asio::awaitable<BodyRead> read_all(size_t limit) override {
    BodyRead out;
    if (used_) {
      out.status = BodyRead::Status::Failed;
      out.reason = "body already read";
      co_return out;
    }
    used_ = true;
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
    std::array<char, kChunk> chunk;
    const auto started = ConnectionState::Clock::now();
    uint64_t received = 0;
    while (!parser_.is_done()) {
      parser_.get().body().data = chunk.data();
      parser_.get().body().size = chunk.size();
      error_code ec;
      conn_.deadline = body_deadline(started, received, timeout_);
      co_await bhttp::async_read(conn_.socket, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        broken_ = true;
        out.status = BodyRead::Status::Failed;
        out.reason = ec.message();
        co_return out;
      }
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

  // Whether the connection can carry another request after the answer, reading and
  // dropping a body that the route left unread when that is cheap.
  asio::awaitable<bool> finish() {
    if (broken_) co_return false;
    if (parser_.is_done()) co_return true;
    // The client waits for "100 Continue" that it will not get: it sends no body.
    if (expect_continue_ && !sent_continue_) co_return false;
    if (used_ && !complete_) co_return false;
    used_ = false;
    BodyRead r = co_await read_all(kChunk * 16);
    co_return r.status == BodyRead::Status::Ok;
  }

 private:
  asio::awaitable<bool> send_continue() {
    if (!expect_continue_ || sent_continue_) co_return true;
    sent_continue_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    conn_.disarm();
    co_await asio::async_write(conn_.socket, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  ConnectionState& conn_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  std::chrono::steady_clock::duration timeout_;
  bool used_ = false;
  bool complete_ = false;
  bool broken_ = false;
  bool sent_continue_ = false;
};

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
        offset += small;
        left -= small;
        continue;
      }
      resident_end = offset + piece;
    }
    off_t at = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(conn.socket.native_handle(), *file.fd, &at, static_cast<size_t>(resident_end - offset));
    if (n > 0) {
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

bool body_forbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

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
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  out.append(reason.data(), reason.size());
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
  out += cached_date();
  out += "\r\n\r\n"sv;
  return out;
}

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
    const size_t size = beast::read_size(buffer, kChunk);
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

// Writes the whole answer; false when the connection cannot be used any more.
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
      std::string size_line;
      char hex[20];
      auto r = std::to_chars(hex, hex + sizeof hex, piece->size(), 16);
      size_line.assign(hex, r.ptr);
      size_line += "\r\n";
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

asio::awaitable<void> linger_close(ConnectionState& conn) {
  error_code ec;
  conn.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::array<char, kChunk> sink;
  size_t total = 0;
  conn.arm(kLingerTime);
  while (total < kLingerLimit) {
    size_t n = co_await conn.socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
  conn.socket.close(ec);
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

asio::awaitable<void> write_simple(ConnectionState& conn, int status, std::string text) {
  Response res = text_response(status, std::move(text));
  co_await write_response(conn, res, false, false, false);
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
    std::string_view coding = comma == std::string_view::npos ? v : v.substr(comma + 1);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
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

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, RouterHandle router,
                                       std::shared_ptr<ConnectionSet> connections,
                                       std::shared_ptr<const ConnectionOptions> options, std::string peer) {
  auto conn = std::make_shared<ConnectionState>(std::move(socket));
  connections->add(conn, peer);
  co_await serve_added_connection(std::move(conn), std::move(router), std::move(connections), std::move(options));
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
  const auto period = std::clamp<std::chrono::steady_clock::duration>(
      std::min(options->read_timeout, options->write_timeout) / 4, std::chrono::milliseconds(50), std::chrono::seconds(5));
  asio::co_spawn(conn->socket.get_executor(), watch_deadline(conn, period), asio::detached);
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
        const size_t n = co_await conn->socket.async_read_some(buffer.prepare(beast::read_size(buffer, kChunk)),
                                                               asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(n);
        if (ec) break;  // gone, stopped or timed out between requests
      }
      if (std::exchange(first, false) && options->http2) {
        auto got = [&] { return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()); };
        auto preface_so_far = [&] {
          const std::string_view start = got().substr(0, kHttp2Preface.size());
          return kHttp2Preface.substr(0, start.size()) == start;
        };
        // The preface may come in pieces: only all of it decides.
        while (buffer.size() < kHttp2Preface.size() && preface_so_far()) {
          const size_t n = co_await conn->socket.async_read_some(buffer.prepare(kChunk),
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
      if (!parser.is_done()) {
        body = std::make_shared<Http1Body>(*conn, buffer, parser, expect_continue, options->read_timeout);
        req.body = body;
      }
      Response& res = exchange->res;
      try {
        res = co_await router->handle(req);
      } catch (const std::exception& e) {
        res = text_response(500, "internal error");
      }
      req.body.reset();
      if (file_budget_spent(*options, res, head)) res = text_response(503, "busy");
      bool keep_alive = parser.get().keep_alive() && !conn->stopping && !connections->stopping();
      // An unread body is read and dropped (when small) before the next request; not
      // after a refusal, where the client has no claim to our time.
      const bool refused = res.status == 401 || res.status == 403;
      const bool body_settled = parser.is_done() || (keep_alive && !refused && co_await body->finish());
      if (!body_settled) keep_alive = false;
      const bool usable = co_await write_response(*conn, res, head, keep_alive, http10);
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
  } catch (const std::exception&) {
    // A connection's failure ends only that connection.
  }
  conn->closed = true;
  conn->watchdog.cancel();
  error_code ignored;
  if (conn->socket.is_open()) conn->socket.close(ignored);
}

}  // namespace vm::http
