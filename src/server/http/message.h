// The request and response types shared by every route and by every HTTP front
// (HTTP/1.1 here; HTTP/2 reuses them unchanged). A response body is bytes, a range of
// an open file, or a stream pulled piece by piece by the connection (and, for the
// embedded files, static bytes that need no copy).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vm::http {

struct Header {
  std::string name;
  std::string value;
};

// Outcome of reading a request body under a limit.
struct BodyRead {
  enum class Status { Ok, TooLarge, Failed };
  Status status = Status::Ok;
  std::string data;
  std::string reason;  // why it failed
};

// Reads the request body on demand, so that a route decides whether and how much to
// read (and only then is "100 Continue" sent to a client that asked for it).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body; TooLarge as soon as more than `limit` bytes are known.
  virtual boost::asio::awaitable<BodyRead> read_all(size_t limit) = 0;
};

// What a route's work is told of the client it answers: the peer's address (its share
// of the blocking pools and of list answers is counted by it), the connection, and
// whether the client has left (its stream reset or closed), after which work not yet
// started is skipped. Shared with the route's pool tasks, which may outlive the stream.
struct RequestScope {
  std::string peer;
  uint64_t connection = 0;
  std::atomic<bool> abandoned{false};
  // Set by a route while it waits for a place (peer_work.h): run, on the connection's
  // thread as the route's wait, when the client leaves, so that it stops waiting.
  std::function<void()> on_abandon;

  void abandon() {
    abandoned.store(true, std::memory_order_relaxed);
    if (auto f = std::move(on_abandon)) f();
  }
};

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // raw path plus "?query" as received
  std::vector<Header> headers;  // in order of arrival; names as received
  // HTTP/2's :authority, which stands for the Host header there (none over HTTP/1.1).
  std::optional<std::string> authority;
  std::shared_ptr<BodySource> body;  // null when the request has no body
  // Raw (still percent-encoded) captures of the matched route, set by the router.
  std::vector<std::pair<std::string, std::string>> params;
  // Set by the access check once the request presented a valid credential: a full
  // server closes connections that never did first. Owned by the connection, which
  // outlives its requests; null outside a connection.
  std::atomic<bool>* authenticated = nullptr;
  // Set by the connection; null outside one (nothing is counted, nothing abandoned).
  std::shared_ptr<RequestScope> scope;

  // Whether the client has left, so that work not started yet is skipped.
  bool abandoned() const { return scope && scope->abandoned.load(std::memory_order_relaxed); }

  // The path without the query (raw).
  std::string_view path() const;
  // The raw query after "?", or none.
  std::optional<std::string_view> query() const;
  // The first header of that name (ASCII case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // The raw capture of a route parameter, or none.
  std::optional<std::string_view> param(std::string_view name) const;
};

// A byte range of a file that the response owns; the connection reads it in chunks.
struct FileRange {
  std::shared_ptr<const int> fd;  // owns the descriptor (closed by its deleter)
  uint64_t offset = 0;
  uint64_t length = 0;
};
std::shared_ptr<const int> own_fd(int fd);

// A body pulled piece by piece: each call gives the next piece; none ends the body.
// With a `length` the connection frames it with Content-Length (the pieces must add
// up to it), else it is sent chunked.
struct PullStream {
  std::function<boost::asio::awaitable<std::optional<std::string>>()> next;
  std::optional<uint64_t> length;
  // Given each piece back once it is written, so that a reader reuses its buffers.
  std::function<void(std::string)> recycle;
};

// Bytes that live as long as the program (the embedded front-end): sent without a copy.
struct StaticBytes {
  std::string_view data;
};

using Body = std::variant<std::string, StaticBytes, FileRange, PullStream>;

struct Response {
  int status = 200;
  std::vector<Header> headers;  // names written as given (lower case by convention)
  Body body;

  // Replaces every header of that name (ASCII case-insensitive) with one value.
  Response& set_header(std::string name, std::string value);
  Response& add_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
  // Length of the body when known before sending (bytes and file ranges).
  std::optional<uint64_t> known_length() const;
};

// 1xx, 204 and 304 answers have no body, and no length is written for one.
bool body_forbidden(int status);

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

Response text_response(int status, std::string text);
// 503 "busy" with `retry-after: 1`: a file or queue bound is full, a moment later it may not be.
Response busy_response();
Response json_response(int status, std::string json);
Response empty_response(int status);

}  // namespace vm::http
