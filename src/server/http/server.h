// The accept loop: adopts a listening socket, hands each connection round-robin to one
// of the server's I/O threads (a reactor each) and stops gracefully when `stop` completes (no new connections; open ones finish
// their current exchange; ends when the last one closed).
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.h"
#include "server/http/connection.h"
#include "server/http/router.h"

namespace vm::http {

// Binds a TCP listener (address reuse, backlog 128, non-blocking, close-on-exec).
// Returns the descriptor; the error names the failing call.
Result<int> bind_listener(const boost::asio::ip::address& address, uint16_t port);
// The port a bound socket listens on.
Result<uint16_t> local_port(int fd);

// Raises the soft descriptor limit to the hard one (the usual soft 1024 would let a
// thousand idle connections lock everyone out); the connection caps stay below it.
void raise_descriptor_limit();
// The soft descriptor limit.
size_t descriptor_limit();

// Serves until `stop` completes or the listener fails. The listener is an already
// adopted acceptor.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, RouterHandle router,
                                   std::shared_ptr<const ConnectionOptions> options,
                                   boost::asio::awaitable<void> stop);

// For the process's exit, once the servers' stops have fired: closes the socket of every
// open connection now, whatever its request waits for (a read of a share that stopped
// answering may never return, and would keep the descriptor past the process's exit),
// and waits up to `limit` for those closes and for each listener's close by its stop.
// False when the time ran out first.
bool close_sockets_now(std::chrono::steady_clock::duration limit);

}  // namespace vm::http
