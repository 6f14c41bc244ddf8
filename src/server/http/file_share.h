// Each peer address's share of the open file answers, so that one peer (a phone's
// cookie, a renderer's media capability, a buggy TV that opens range after range and
// stalls) can never take the files from everyone: at most half of the budget per
// address. At its share, the peer's own oldest answer that made no write progress for
// a while is reclaimed (closed) for the new one; a peer below its share keeps every
// answer, however long it is paused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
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
  FileShares(size_t budget, FileClaim::Clock::duration stall);
  size_t share() const { return share_; }
  // A place for a file answer of `peer`, or none at its share with nothing to reclaim.
  // `reclaim` closes the answer; it runs on `ex` and only while the claim lives.
  std::shared_ptr<FileClaim> claim(const std::string& peer, boost::asio::any_io_executor ex,
                                   std::function<void()> reclaim);

 private:
  friend class FileClaim;
  void release(FileClaim& c);
  const size_t share_;
  const FileClaim::Clock::duration stall_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::list<FileClaim*>> by_peer_;  // oldest first
};

}  // namespace vm::http
