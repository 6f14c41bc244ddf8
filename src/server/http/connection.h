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
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/router.h"

namespace vm::http {

// Takes over a connection that opened with the HTTP/2 prior-knowledge preface; `read`
// holds the bytes already taken from the socket.
using Http2Takeover =
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket socket, std::string read, RouterHandle router)>;

struct ConnectionOptions {
  // Beast's 8 KiB default refuses ordinary browser requests with a few large cookies.
  size_t header_limit = 64 * 1024;
  // How long a connection may wait for the next request or a body piece.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(60);
  Http2Takeover http2;  // none: HTTP/1.1 only
};

struct ConnectionState;

// The open connections of one server. request_stop() closes idle ones at once and lets
// the others finish their current exchange; wait_empty() ends when the last one closed.
class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
 public:
  ConnectionSet();
  void add(const std::shared_ptr<ConnectionState>& c);
  void remove(uint64_t id);
  void request_stop();
  bool stopping() const;
  boost::asio::awaitable<void> wait_empty();
  size_t size() const;

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, std::weak_ptr<ConnectionState>> open_;
  bool stopping_ = false;
  std::shared_ptr<Channel> empty_waiter_;
};

// Serves requests on `socket` until the peer leaves, an error, or a stop. Runs on the
// socket's executor (a strand); never throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, RouterHandle router,
                                              std::shared_ptr<ConnectionSet> connections,
                                              std::shared_ptr<const ConnectionOptions> options);

// "Wed, 16 Dec 2026 08:21:53 GMT", without the locale.
std::string http_date(int64_t unix_seconds);

}  // namespace vm::http
