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

// A connection past the head budget: it ends now, whatever it does.
void close_now(std::shared_ptr<ConnectionState> c) {
  asio::post(c->socket.get_executor(), [c] {
    c->stopping = true;
    c->close_by = ConnectionState::Clock::now();
    error_code ignored;
    c->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    c->socket.cancel(ignored);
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
  c.files = std::clamp<size_t>(reserve / 2, 16, kMaxFileAnswers);
  return c;
}

size_t io_threads_for(unsigned hardware_threads) { return std::clamp<size_t>(hardware_threads / 2, 2, 4); }

ConnectionSet::ConnectionSet() : ConnectionSet(ConnectionCaps{SIZE_MAX, SIZE_MAX}) {}

ConnectionSet::ConnectionSet(ConnectionCaps caps) : caps_(caps) {}

// Under the lock. Marks the victim evicted at once, so that a burst of newcomers
// closes as many connections as it needs and no more.
void ConnectionSet::evict_locked(Entry& e, const std::shared_ptr<ConnectionState>& c) {
  e.evicted = true;
  --counted_;
  --per_peer_[e.peer];
  head_total_ -= e.head;
  e.head = 0;
  if (!e.first_head_done || e.head > 0) {
    // Nothing was asked of it yet, or it is in the middle of a head: no exchange to finish.
    c->head_evicted = true;
    close_now(c);
  } else {
    ask_to_stop(c, /*evicted=*/true);
  }
}

bool ConnectionSet::evict_one(const std::string* peer) {
  // Passes in the order of the class comment: first head not complete, idle and never
  // authorised, idle, never authorised.
  for (int pass = 0; pass < 4; ++pass) {
    for (auto& [id, e] : open_) {
      if (e.evicted || (peer && e.peer != *peer)) continue;
      if (pass == 0 && e.first_head_done) continue;
      auto c = e.conn.lock();
      if (!c) continue;
      const bool idle = c->idle.load(), authorised = c->authenticated.load(std::memory_order_relaxed);
      if (pass == 1 && !(idle && !authorised)) continue;
      if (pass == 2 && !idle) continue;
      if (pass == 3 && authorised) continue;
      evict_locked(e, c);
      return true;
    }
  }
  return false;
}

void ConnectionSet::trim_heads_locked() {
  // Oldest first: a newcomer's head, read in a moment, outlives a flood of slow ones.
  for (auto it = open_.begin(); head_total_ > caps_.head_bytes && it != open_.end(); ++it) {
    Entry& e = it->second;
    if (e.evicted || e.head == 0) continue;
    if (auto c = e.conn.lock()) evict_locked(e, c);
  }
}

void ConnectionSet::head_holds(uint64_t id, size_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end() || it->second.evicted) return;
  Entry& e = it->second;
  head_total_ += bytes - e.head;
  e.head = bytes;
  trim_heads_locked();
}

void ConnectionSet::head_complete(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end()) return;
  Entry& e = it->second;
  e.first_head_done = true;
  head_total_ -= e.head;
  e.head = 0;
}

bool ConnectionSet::admit(const std::string& peer) {
  std::lock_guard lock(mutex_);
  if (per_peer_[peer] >= caps_.per_peer && !evict_one(&peer)) return false;
  if (counted_ >= caps_.total && !evict_one(nullptr)) return false;
  return true;
}

void ConnectionSet::add(const std::shared_ptr<ConnectionState>& c, const std::string& peer) {
  std::lock_guard lock(mutex_);
  c->set = weak_from_this();
  open_[c->id] = Entry{.conn = c, .peer = peer, .evicted = false, .first_head_done = false, .head = kConnectionCost};
  ++counted_;
  ++per_peer_[peer];
  head_total_ += kConnectionCost;
  trim_heads_locked();
}

void ConnectionSet::remove(uint64_t id) {
  std::shared_ptr<Channel> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it != open_.end()) {
      if (!it->second.evicted) {
        head_total_ -= it->second.head;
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
