#include "server/http/file_share.h"

#include <algorithm>
#include <utility>
#include <vector>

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
    : budget_(std::max<size_t>(1, budget)), stall_(stall) {}

bool FileShares::reclaim_oldest_stalled(ByPeer::iterator peer, FileClaim::Clock::rep stalled_since) {
  auto& held = peer->second;
  auto victim = std::find_if(held.begin(), held.end(), [&](FileClaim* h) {
    return h->last_progress_.load(std::memory_order_relaxed) <= stalled_since;
  });
  if (victim == held.end()) return false;
  // Counted out at once, so the newcomer's place is there now; the victim's own thread
  // closes it, and only if it still lives then.
  FileClaim* v = *victim;
  v->counted_ = false;
  held.erase(victim);
  --total_;
  if (held.empty()) by_peer_.erase(peer);
  boost::asio::post(v->executor_, [weak = v->weak_from_this()] {
    if (auto alive = weak.lock()) alive->reclaim_();
  });
  return true;
}

std::shared_ptr<FileClaim> FileShares::claim(const std::string& peer, boost::asio::any_io_executor ex,
                                             std::function<void()> reclaim) {
  std::shared_ptr<FileClaim> c(new FileClaim(shared_from_this(), peer, std::move(ex), std::move(reclaim)));
  std::lock_guard lock(mutex_);
  const auto stalled_since = (FileClaim::Clock::now() - stall_).time_since_epoch().count();
  auto mine = by_peer_.find(peer);
  const size_t holding = mine == by_peer_.end() ? 0 : mine->second.size();
  // The claimant counts among the peers holding answers: a newcomer has its share too.
  const size_t peers = by_peer_.size() + (mine == by_peer_.end() ? 1 : 0);
  const size_t share = std::max(kMinShare, budget_ / peers);
  bool placed = true;
  if (holding >= share) {
    placed = reclaim_oldest_stalled(mine, stalled_since);
  } else if (total_ >= budget_) {
    auto richest = std::max_element(by_peer_.begin(), by_peer_.end(),
                                    [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    if (richest != by_peer_.end() && richest->second.size() > share) {
      // Past its share, the richest gives up its oldest whether it moves or not.
      placed = reclaim_oldest_stalled(richest, kAnyProgress);
    } else {
      // From the peer that holds the most; never from one that would then hold fewer
      // than the claimant. The next richest is asked when that one's answers all make
      // progress.
      std::vector<ByPeer::iterator> richer;
      for (auto it = by_peer_.begin(); it != by_peer_.end(); ++it)
        if (it->second.size() > holding + 1) richer.push_back(it);
      std::sort(richer.begin(), richer.end(), [](auto a, auto b) { return a->second.size() > b->second.size(); });
      placed =
          std::any_of(richer.begin(), richer.end(), [&](auto it) { return reclaim_oldest_stalled(it, stalled_since); });
    }
  }
  return placed ? place(std::move(c), peer) : refused(std::move(c));
}

std::shared_ptr<FileClaim> FileShares::place(std::shared_ptr<FileClaim> c, const std::string& peer) {
  // Looked up again: a reclaim may have emptied and erased the claimant's own list.
  auto& held = by_peer_[peer];
  c->place_ = held.insert(held.end(), c.get());
  c->counted_ = true;
  ++total_;
  return c;
}

std::shared_ptr<FileClaim> FileShares::refused(std::shared_ptr<FileClaim> c) {
  c->shares_ = nullptr;  // never counted: nothing to give back
  return nullptr;
}

void FileShares::release(FileClaim& c) {
  std::lock_guard lock(mutex_);
  if (!c.counted_) return;
  auto it = by_peer_.find(c.peer_);
  if (it == by_peer_.end()) return;
  it->second.erase(c.place_);
  c.counted_ = false;
  --total_;
  if (it->second.empty()) by_peer_.erase(it);
}

}  // namespace vm::http
