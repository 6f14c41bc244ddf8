#include "server/peer_work.h"

#include <algorithm>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "global_state/pool_sizes.h"

namespace vm {

namespace asio = boost::asio;

// A route waiting for a place: the place is handed over by the one that gave it back,
// from whichever thread, through a channel of one.
struct PeerWork::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : granted(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> granted;
};

PeerWork::PeerWork(size_t slots, size_t floor) : slots_(std::max<size_t>(slots, 1)), floor_(std::max<size_t>(floor, 1)) {}

PeerWork::Place::~Place() {
  if (owner_) owner_->leave(peer_);
}

size_t PeerWork::share_locked(const std::string& peer) const {
  size_t others = 0;
  for (const auto& [key, p] : peers_)
    if (key != peer && p.held > 0) ++others;
  // The peers holding places, this one, and one more that may come.
  return std::max(floor_, slots_ / (others + 2));
}

size_t PeerWork::share(const std::string& peer) const {
  std::lock_guard lock(mutex_);
  return share_locked(peer);
}

size_t PeerWork::held(const std::string& peer) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.held;
}

size_t PeerWork::waiting(const std::string& peer) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.waiting.size();
}

std::optional<PeerWork::Place> PeerWork::try_enter(const std::string& peer) {
  std::lock_guard lock(mutex_);
  Peer& p = peers_[peer];
  if (!p.waiting.empty() || p.held >= share_locked(peer)) {
    if (p.held == 0 && p.waiting.empty()) peers_.erase(peer);
    return std::nullopt;
  }
  ++p.held;
  return Place(this, peer);
}

asio::awaitable<std::optional<PeerWork::Place>> PeerWork::enter(const http::Request& req) {
  if (!req.scope) co_return Place(nullptr, {});
  if (req.abandoned()) co_return std::nullopt;
  const std::string& peer = req.scope->peer;
  const auto executor = co_await asio::this_coro::executor;  // read, not a suspension
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    Peer& p = peers_[peer];
    if (p.waiting.empty() && p.held < share_locked(peer)) {
      ++p.held;
      co_return Place(this, peer);
    }
    waiter = std::make_shared<Waiter>(executor);
    p.waiting.push_back(waiter);
  }
  // Handed a place (counted for this peer already) once one is given back; a client
  // that leaves meanwhile ends the wait.
  req.scope->on_abandon = [weak = std::weak_ptr<Waiter>(waiter)] {
    if (auto w = weak.lock()) w->granted.try_send(asio::error::operation_aborted);
  };
  boost::system::error_code ec;
  co_await waiter->granted.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  req.scope->on_abandon = nullptr;
  if (ec) {
    // Cancelled: a waiter still in line had no place; one handed over gives it back.
    std::lock_guard lock(mutex_);
    auto& line = peers_[peer].waiting;
    if (auto at = std::find(line.begin(), line.end(), waiter); at != line.end()) {
      line.erase(at);
      co_return std::nullopt;
    }
  }
  Place place(this, peer);
  if (req.abandoned()) co_return std::nullopt;  // the place goes on to the next
  co_return std::move(place);
}

void PeerWork::leave(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  if (it->second.held > 0) --it->second.held;
  grant_locked();
  if (it->second.held == 0 && it->second.waiting.empty()) peers_.erase(it);
}

void PeerWork::grant_locked() {
  // A place given back may fit a waiter of any peer: a share grows when a peer leaves.
  bool moved = true;
  while (moved) {
    moved = false;
    for (auto& [key, p] : peers_) {
      if (p.waiting.empty() || p.held >= share_locked(key)) continue;
      auto w = std::move(p.waiting.front());
      p.waiting.pop_front();
      ++p.held;
      w->granted.try_send(boost::system::error_code{});
      moved = true;
    }
  }
}

PeerWork& peer_catalog_work() {
  static auto* work = new PeerWork(blocking_pool_threads(), 2);
  return *work;
}

PeerWork& peer_probe_work() {
  static auto* work = new PeerWork(probe_pool_threads(), 1);
  return *work;
}

}  // namespace vm
