// One HTTP/1.1 connection served with the router: the parser is Beast's, read header
// first so that a route decides about the body (http1_body.h), with our own framing of
// the answer (http1_write.h). A connection that opens with the HTTP/2 preface is handed
// to the HTTP/2 side.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http/connection_set.h"
#include "server/http/file_share.h"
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
  // From a connection's first byte to its first complete head (either protocol).
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
  // What unfinished heads may hold in all (ConnectionSet); 0: kHeadBudget.
  size_t head_budget = 0;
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
  // past it a file stream waits, without its descriptor, until one of them ends.
  size_t max_file_streams = 8;
  // Open file answers in the process; 0: from the descriptor limit (connection_caps),
  // at most kMaxFileAnswers.
  // Each peer holding answers has its share of them (file_share.h).
  size_t max_file_bodies = 0;
  // How long a file answer must have made no write progress before a newer request (of
  // its peer at its share, or of a peer below its share when none are left) may
  // reclaim it.
  std::chrono::steady_clock::duration file_stall = std::chrono::seconds(10);
  // The peers' shares of max_file_bodies; none: filled in when serving starts.
  std::shared_ptr<FileShares> file_shares;
  Http2Takeover http2 = serve_http2;  // none: HTTP/1.1 only
};

// Serves requests on a connection that the caller made and added to `connections` (the
// accept loop, so that the set counts and orders connections as they were accepted)
// until the peer leaves, an error, or a stop. Runs on the socket's executor, which must
// serialise its handlers (one thread, or a strand); never throws.
boost::asio::awaitable<void> serve_added_connection(std::shared_ptr<ConnectionState> conn, RouterHandle router,
                                                    std::shared_ptr<ConnectionSet> connections,
                                                    std::shared_ptr<const ConnectionOptions> options);

// Whether `res` is a file answer whose bytes will be sent.
bool sends_file(const Response& res, bool head_request);

}  // namespace vm::http
