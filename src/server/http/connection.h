// One HTTP/1.1 connection served with the router, and the set of open connections that
// a graceful stop walks. Framing is ours (Beast's prepare_payload would put a
// Content-Length of 0 on HEAD and lengths on 204/304): the parser is Beast's, read
// header first so that a route decides about the body, with our own body limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <map>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/router.h"

namespace vm::http {

struct ConnectionState;
struct ConnectionOptions;

// Takes over a connection that opened with the HTTP/2 prior-knowledge preface; `read`
// holds the bytes already taken from the socket. Runs on the socket's executor, whose
// one thread serialises everything of the connection.
using Http2Takeover = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<ConnectionState> conn, std::string read, RouterHandle router,
    std::shared_ptr<const ConnectionOptions> options)>;

// The HTTP/2 side of a connection (http2.cpp), the default takeover.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<ConnectionState> conn, std::string read,
                                         RouterHandle router, std::shared_ptr<const ConnectionOptions> options);

struct ConnectionOptions {
  // Beast's 8 KiB default refuses ordinary browser requests with a few large cookies.
  size_t header_limit = 64 * 1024;
  // How long a connection may wait for the next request or a body piece.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(60);
  // How long an answer may make no write progress before its connection is closed (an
  // HTTP/2 stream: reset). HTTP/1.1 file bodies are paced by their reader (a paused
  // renderer) and have no such deadline; they hold at most one 64 KiB piece meanwhile.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
  // Open connections, overall and per peer address; 0: from the descriptor limit at
  // the start of serving (connection_caps).
  size_t max_connections = 0;
  size_t max_per_peer = 0;
  // I/O threads that serve the connections, each with a reactor of its own; 0: from
  // the machine's hardware threads (io_threads_for).
  size_t io_threads = 0;
  // File answers that one HTTP/2 connection sends at once, each holding a descriptor;
  // past it a stream is refused (REFUSED_STREAM).
  size_t max_file_streams = 8;
  // Open file answers in the process; 0: from the descriptor limit (connection_caps).
  size_t max_file_bodies = 0;
  Http2Takeover http2 = serve_http2;  // none: HTTP/1.1 only
};

struct ConnectionCaps {
  size_t total = 0;
  size_t per_peer = 0;
  size_t files = 0;  // open file answers
};
// Caps below the soft descriptor limit, leaving room for files, children and the
// catalog that the connections' requests open; file answers take half of that room.
ConnectionCaps connection_caps(size_t descriptor_limit);
// Half the hardware threads, 2 to 4: the other half stays for the blocking pools and
// the rest of the app.
size_t io_threads_for(unsigned hardware_threads);

// The open connections of one server. request_stop() closes idle ones at once and lets
// the others finish their current exchange; wait_empty() ends when the last one closed.
//
// Caps: admit() is asked for every accepted connection. When a cap is reached it makes
// room by closing a connection (of that peer when the peer's cap is the one reached):
// the oldest idle one that never presented a credential, else the oldest idle one,
// else the oldest that never presented a credential, so that neither a flood of idle
// connections nor unauthorised holders lock newcomers out. Only when none of those is
// left is the newcomer refused. An evicted connection gets a short grace to finish.
class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
 public:
  ConnectionSet();
  explicit ConnectionSet(ConnectionCaps caps);
  bool admit(const std::string& peer);
  void add(const std::shared_ptr<ConnectionState>& c, const std::string& peer);
  void remove(uint64_t id);
  void request_stop();
  bool stopping() const;
  boost::asio::awaitable<void> wait_empty();
  size_t size() const;

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Entry {
    std::weak_ptr<ConnectionState> conn;
    std::string peer;
    bool evicted = false;  // asked to close: no longer counted
  };
  bool evict_one(const std::string* peer);
  mutable std::mutex mutex_;
  ConnectionCaps caps_;
  std::map<uint64_t, Entry> open_;  // by id: oldest first
  std::unordered_map<std::string, size_t> per_peer_;  // counted (not evicted) entries
  size_t counted_ = 0;
  bool stopping_ = false;
  std::shared_ptr<Channel> empty_waiter_;
};

// Serves requests on `socket` until the peer leaves, an error, or a stop. Runs on the
// socket's executor, which must serialise its handlers (one thread, or a strand);
// never throws.
// `peer` is the address the caps count against.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, RouterHandle router,
                                              std::shared_ptr<ConnectionSet> connections,
                                              std::shared_ptr<const ConnectionOptions> options,
                                              std::string peer = {});
// The same for a connection that the caller made and added to `connections` (the
// accept loop, so that the set counts and orders connections as they were accepted).
boost::asio::awaitable<void> serve_added_connection(std::shared_ptr<ConnectionState> conn, RouterHandle router,
                                                    std::shared_ptr<ConnectionSet> connections,
                                                    std::shared_ptr<const ConnectionOptions> options);

// Whether `res` is a file answer past the process's budget of open file answers
// (max_file_bodies; none without one): it must not be sent.
bool file_budget_spent(const ConnectionOptions& options, const Response& res, bool head_request);

// "Wed, 16 Dec 2026 08:21:53 GMT", without the locale.
std::string http_date(int64_t unix_seconds);

}  // namespace vm::http
