#include "server/http/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <atomic>
#include <ctime>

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
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "core/text.h"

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
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::atomic<uint64_t> next_connection_id{1};

}  // namespace

// Read deadlines are kept by one watchdog per connection rather than a timer per read
// (Beast's tcp_stream), which would double the handler runs of every request.
struct ConnectionState {
  using Clock = std::chrono::steady_clock;
  explicit ConnectionState(asio::ip::tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {
    error_code ignored;
    socket.non_blocking(true, ignored);
  }
  void arm(Clock::duration d) { read_deadline = Clock::now() + d; }
  void disarm() { read_deadline = Clock::time_point::max(); }

  uint64_t id = next_connection_id.fetch_add(1);
  asio::ip::tcp::socket socket;
  asio::steady_timer watchdog;
  Clock::time_point read_deadline = Clock::time_point::max();
  bool closed = false;
  bool idle = true;  // waiting for the next request: a stop may close it at once
  bool stopping = false;
};

ConnectionSet::ConnectionSet() = default;

void ConnectionSet::add(const std::shared_ptr<ConnectionState>& c) {
  std::lock_guard lock(mutex_);
  open_[c->id] = c;
}

void ConnectionSet::remove(uint64_t id) {
  std::shared_ptr<Channel> waiter;
  {
    std::lock_guard lock(mutex_);
    open_.erase(id);
    if (open_.empty()) waiter = std::exchange(empty_waiter_, nullptr);
  }
  if (waiter) waiter->try_send(error_code{});
}

void ConnectionSet::request_stop() {
  std::vector<std::shared_ptr<ConnectionState>> live;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, weak] : open_)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) {
    asio::post(c->socket.get_executor(), [c] {
      c->stopping = true;
      error_code ignored;
      if (c->idle) c->socket.cancel(ignored);
    });
  }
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
    while (!parser_.is_done()) {
      parser_.get().body().data = chunk.data();
      parser_.get().body().size = chunk.size();
      error_code ec;
      conn_.arm(timeout_);
      co_await bhttp::async_read(conn_.socket, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        broken_ = true;
        out.status = BodyRead::Status::Failed;
        out.reason = ec.message();
        co_return out;
      }
      const size_t n = chunk.size() - parser_.get().body().size;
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
template <class Buffers>
asio::awaitable<void> write_all(ConnectionState& conn, const Buffers& bufs, error_code& ec) {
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
  co_await asio::async_write(conn.socket, rest, asio::redirect_error(asio::use_awaitable, ec));
}

bool body_forbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string response_head(const Response& res, bool head_request, bool keep_alive, bool http10, bool& chunked) {
  std::string out;
  out.reserve(256);
  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += to_text(res.status);
  out += ' ';
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& h : res.headers) {
    if (iequals_ascii(h.name, "content-length") || iequals_ascii(h.name, "transfer-encoding") ||
        iequals_ascii(h.name, "connection"))
      continue;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  chunked = false;
  if (!body_forbidden(res.status)) {
    if (auto len = res.known_length()) {
      out += "content-length: ";
      out += to_text_u(*len);
      out += "\r\n";
    } else if (!http10) {
      out += "transfer-encoding: chunked\r\n";
      chunked = !head_request;
    }
  }
  if (!keep_alive) {
    out += "connection: close\r\n";
  } else if (http10) {
    out += "connection: keep-alive\r\n";
  }
  out += "date: ";
  out += cached_date();
  out += "\r\n\r\n";
  return out;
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
  co_await write_all(conn, asio::buffer(head), ec);
  if (ec) co_return false;
  if (!send_body) co_return true;
  if (auto* file = std::get_if<FileRange>(&res.body)) {
    std::string chunk(kChunk, '\0');
    uint64_t offset = file->offset, left = file->length;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      const ssize_t n = ::pread(*file->fd, chunk.data(), want, static_cast<off_t>(offset));
      if (n <= 0) co_return false;  // the length is already promised: only a close can tell
      co_await write_all(conn, asio::buffer(chunk.data(), static_cast<size_t>(n)), ec);
      if (ec) co_return false;
      offset += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
    co_return true;
  }
  auto& stream = std::get<PullStream>(res.body);
  bool watch_peer = true;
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
    if (ConnectionState::Clock::now() > conn->read_deadline) {
      conn->socket.cancel(ec);
      conn->disarm();
    }
  }
}

asio::awaitable<void> write_simple(ConnectionState& conn, int status, std::string text) {
  Response res = text_response(status, std::move(text));
  co_await write_response(conn, res, false, false, false);
}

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
  req.headers.reserve(16);
  for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return req;
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, RouterHandle router,
                                       std::shared_ptr<ConnectionSet> connections,
                                       std::shared_ptr<const ConnectionOptions> options) {
  auto conn = std::make_shared<ConnectionState>(std::move(socket));
  connections->add(conn);
  struct Remove {
    ConnectionSet& set;
    uint64_t id;
    ~Remove() { set.remove(id); }
  } remove{*connections, conn->id};
  if (connections->stopping()) conn->stopping = true;
  const auto period = std::clamp<std::chrono::steady_clock::duration>(options->read_timeout / 4, std::chrono::milliseconds(50),
                                                                     std::chrono::seconds(5));
  asio::co_spawn(conn->socket.get_executor(), watch_deadline(conn, period), asio::detached);
  try {
    beast::flat_buffer buffer;
    bool first = true;
    while (!conn->stopping) {
      error_code ec;
      conn->idle = true;
      if (first && options->http2) {
        first = false;
        conn->arm(options->read_timeout);
        auto space = buffer.prepare(kHttp2Preface.size());
        size_t n = co_await conn->socket.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buffer.commit(n);
        std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (got.size() >= 3 && kHttp2Preface.substr(0, got.size()) == got) {
          conn->disarm();
          std::string read(got);
          conn->closed = true;
          conn->watchdog.cancel();
          co_await options->http2(std::move(conn->socket), std::move(read), router);
          co_return;
        }
      }
      Parser parser;
      parser.header_limit(static_cast<uint32_t>(options->header_limit));
      parser.body_limit(boost::none);
      conn->arm(options->read_timeout);
      co_await bhttp::async_read_header(conn->socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      conn->idle = false;
      if (ec == bhttp::error::header_limit) {
        co_await write_simple(*conn, 431, "request header fields too large");
        co_await linger_close(*conn);
        break;
      }
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset) {
        break;
      }
      if (ec) {
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
          co_await write_simple(*conn, 400, "bad request");
          co_await linger_close(*conn);
        }
        break;
      }
      const bool http10 = parser.get().version() < 11;
      const bool head = parser.get().method() == bhttp::verb::head;
      bool expect_continue = false;
      if (auto it = parser.get().find(bhttp::field::expect); it != parser.get().end())
        expect_continue = iequals_ascii(it->value(), "100-continue") && !http10;
      auto body = std::make_shared<Http1Body>(*conn, buffer, parser, expect_continue, options->read_timeout);
      Request req = make_request(parser);
      if (!parser.is_done()) req.body = body;
      Response res;
      try {
        res = co_await router->handle(req);
      } catch (const std::exception& e) {
        res = text_response(500, "internal error");
      }
      req.body.reset();
      bool keep_alive = parser.get().keep_alive() && !conn->stopping && !connections->stopping();
      // An unread body is read and dropped (when small) before the next request.
      const bool body_settled = parser.is_done() || (keep_alive && co_await body->finish());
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
