/*
 * Keeps the shared counts of connections and unfinished head bytes in step with each connection's
 * life, and reports the same head sizes to its ConnectionSet, which answers by setting
 * head_evicted.
 */
#include "server/http/connection_state.h"

#include <utility>

#include "server/http/connection_set.h"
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

bool ConnectionState::head_holds(size_t bytes) {
  if (head_evicted.load(std::memory_order_relaxed)) return false;
  if (first_head_done && authenticated.load(std::memory_order_relaxed)) return true;
  // Only the change is added: 2048 reported, then 6144, adds 4096. A smaller size gives a negative
  // change, hence the signed casts.
  held_counters().head_bytes.fetch_add(static_cast<int64_t>(bytes) - static_cast<int64_t>(head_reported),
                                       std::memory_order_relaxed);
  head_reported = bytes;
  if (auto s = set.lock()) s->head_holds(id, bytes);
  // Read again because the set may have just evicted this very connection to meet the budget.
  return !head_evicted.load(std::memory_order_relaxed);
}

void ConnectionState::head_complete() {
  const bool first = !std::exchange(first_head_done, true);
  // A later head that reported nothing has nothing to give back, which spares the set's lock.
  if (!first && head_reported == 0) return;
  held_counters().head_bytes.fetch_sub(static_cast<int64_t>(head_reported), std::memory_order_relaxed);
  head_reported = 0;
  if (auto s = set.lock()) s->head_complete(id);
}

ConnectionState::~ConnectionState() {
  held_counters().connections.fetch_sub(1, std::memory_order_relaxed);
  // Nonzero only when the connection ends in mid-head.
  held_counters().head_bytes.fetch_sub(static_cast<int64_t>(head_reported), std::memory_order_relaxed);
}

}  // namespace vm::http
