#include "server/http/connection_set.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/connection_state.h"

namespace vm::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// What an evicted connection is given to finish before it is closed.
constexpr auto kEvictionGrace = std::chrono::seconds(1);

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

size_t io_threads_for(unsigned hardware_threads) { return std::clamp<size_t>(hardware_threads / 2, 2, 4); }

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
  open_[c->id] = Entry{.conn = c, .peer = peer, .evicted = false};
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

size_t ConnectionSet::close_all(const std::function<void()>& closed) {
  std::vector<std::shared_ptr<ConnectionState>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, e] : open_)
      if (auto c = e.conn.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) {
    asio::post(c->socket.get_executor(), [c, closed] {
      error_code ignored;
      c->socket.close(ignored);
      closed();
    });
  }
  return live.size();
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

}  // namespace vm::http
