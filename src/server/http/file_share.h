// Each peer's share of the open file answers, so that no peer (a phone's cookie, a
// renderer's media capability, a buggy TV that opens range after range and stalls),
// nor two of them, can take the files from everyone. A share is the budget divided by
// the peers holding answers (at least kMinShare), so it shrinks as peers arrive:
// - a peer at its share gets a new answer only in place of its own oldest stalled one
//   (no write progress for the stall time), which is closed;
// - a peer below its share, with the budget spent, gets the place of the oldest answer
//   of the peer that holds the most when that one holds more than its share, moving
//   or not: a trickled answer holds its place as a stalled one does; else the place of
//   the oldest stalled answer of the peer that holds the most (of those holding more
//   than it);
// - an answer of a peer within its share that makes progress is never closed for
//   another. A household never spends the budget; a lone peer may use all of it.
// Peers are keyed by peer_key (peer_address.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

namespace vm::http {

class FileShares;

// One file answer's place, held while it is sent; given back when destroyed.
class FileClaim : public std::enable_shared_from_this<FileClaim> {
 public:
  using Clock = std::chrono::steady_clock;
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;
  ~FileClaim();
  // Some of the answer was written.
  void progressed() { last_progress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

 private:
  friend class FileShares;
  FileClaim(std::shared_ptr<FileShares> shares, std::string peer, boost::asio::any_io_executor ex,
            std::function<void()> reclaim);
  std::shared_ptr<FileShares> shares_;
  std::string peer_;
  boost::asio::any_io_executor executor_;
  std::function<void()> reclaim_;  // run on executor_ while the claim lives
  std::atomic<Clock::rep> last_progress_;
  // Under the shares' mutex: counted in the peer's list, at this place.
  bool counted_ = false;
  std::list<FileClaim*>::iterator place_;
};

class FileShares : public std::enable_shared_from_this<FileShares> {
 public:
  // `budget`: open file answers of every peer together; `stall`: how long an answer
  // must have made no write progress to be reclaimed.
  static constexpr size_t kMinShare = 8;
  FileShares(size_t budget, FileClaim::Clock::duration stall);
  // A place for a file answer of `peer`, or none when neither its share nor the budget
  // has room and nothing stalled can be reclaimed for it. `reclaim` closes the answer;
  // it runs on `ex` and only while the claim lives.
  std::shared_ptr<FileClaim> claim(const std::string& peer, boost::asio::any_io_executor ex,
                                   std::function<void()> reclaim);

 private:
  friend class FileClaim;
  void release(FileClaim& c);
  using ByPeer = std::unordered_map<std::string, std::list<FileClaim*>>;
  // Under the mutex: the peer's oldest answer that made no write progress since
  // `stalled_since` (any answer: kAnyProgress) is taken out of the count, and its own
  // thread closes it; false when it has none.
  static constexpr FileClaim::Clock::rep kAnyProgress = std::numeric_limits<FileClaim::Clock::rep>::max();
  bool reclaim_oldest_stalled(ByPeer::iterator peer, FileClaim::Clock::rep stalled_since);
  // Under the mutex: `c` counted in the peer's list; or given up.
  std::shared_ptr<FileClaim> place(std::shared_ptr<FileClaim> c, const std::string& peer);
  static std::shared_ptr<FileClaim> refused(std::shared_ptr<FileClaim> c);
  const size_t budget_;
  const FileClaim::Clock::duration stall_;
  std::mutex mutex_;
  ByPeer by_peer_;  // each peer's claims, oldest first; no peer without one
  size_t total_ = 0;  // claims counted in by_peer_
};

}  // namespace vm::http
