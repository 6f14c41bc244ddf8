#include "server/http/connection_state.h"

#include <utility>

#include "server/http/counters.h"

namespace vm::http {

namespace {

std::atomic<uint64_t> next_connection_id{1};

}  // namespace

ConnectionState::ConnectionState(boost::asio::ip::tcp::socket s)
    : id(next_connection_id.fetch_add(1)), socket(std::move(s)), watchdog(socket.get_executor()) {
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  held_counters().connections.fetch_add(1, std::memory_order_relaxed);
}

ConnectionState::~ConnectionState() { held_counters().connections.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace vm::http
