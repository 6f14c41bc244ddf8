#include "server/http/file_share.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace vm::http {

FileClaim::FileClaim(std::shared_ptr<FileShares> shares, std::string peer, boost::asio::any_io_executor ex,
                     std::function<void()> reclaim)
    : shares_(std::move(shares)),
      peer_(std::move(peer)),
      executor_(std::move(ex)),
      reclaim_(std::move(reclaim)),
      last_progress_(Clock::now().time_since_epoch().count()) {}

FileClaim::~FileClaim() {
  if (shares_) shares_->release(*this);
}

FileShares::FileShares(size_t budget, FileClaim::Clock::duration stall)
    : share_(std::max<size_t>(1, budget / 2)), stall_(stall) {}

std::shared_ptr<FileClaim> FileShares::claim(const std::string& peer, boost::asio::any_io_executor ex,
                                             std::function<void()> reclaim) {
  std::shared_ptr<FileClaim> c(new FileClaim(shared_from_this(), peer, std::move(ex), std::move(reclaim)));
  std::lock_guard lock(mutex_);
  auto& held = by_peer_[peer];
  if (held.size() >= share_) {
    const auto stalled_since = (FileClaim::Clock::now() - stall_).time_since_epoch().count();
    auto victim = std::find_if(held.begin(), held.end(), [&](FileClaim* h) {
      return h->last_progress_.load(std::memory_order_relaxed) <= stalled_since;
    });
    if (victim == held.end()) {
      if (held.empty()) by_peer_.erase(peer);
      c->shares_ = nullptr;  // never counted: nothing to give back
      return nullptr;
    }
    // Counted out at once, so the newcomer's place is there now; the victim's own
    // thread closes it, and only if it still lives then.
    FileClaim* v = *victim;
    v->counted_ = false;
    held.erase(victim);
    boost::asio::post(v->executor_, [weak = v->weak_from_this()] {
      if (auto alive = weak.lock()) alive->reclaim_();
    });
  }
  c->place_ = held.insert(held.end(), c.get());
  c->counted_ = true;
  return c;
}

void FileShares::release(FileClaim& c) {
  std::lock_guard lock(mutex_);
  if (!c.counted_) return;
  auto it = by_peer_.find(c.peer_);
  if (it == by_peer_.end()) return;
  it->second.erase(c.place_);
  c.counted_ = false;
  if (it->second.empty()) by_peer_.erase(it);
}

}  // namespace vm::http
