/*
 * Runs file reads on a separate thread pool with a limit for each place. A read either takes a
 * running slot and is posted, waits in its place's queue, or is refused. Each finished read passes
 * its slot to the next one waiting, and a place with nothing left is erased from the map.
 */
#include "global_state/file_pool.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vm {

namespace {

// Enough for a few hung places and the healthy ones beside them; the threads only wait.
constexpr unsigned kMinFileThreads = 32;

struct PlaceQueue {
  // Counts reads posted to the pool, including those not yet started by a thread.
  size_t running = 0;
  std::deque<std::function<void()>> waiting;
};

struct Queues {
  std::mutex mutex;
  std::map<std::string, PlaceQueue> places;
};

// Leaked: detached reads may still finish into it at exit.
Queues& queues() {
  static auto* q = new Queues;
  return *q;
}

void run_in_queue(std::string place, std::function<void()> work) {
  boost::asio::post(file_pool(), [place = std::move(place), work = std::move(work)]() mutable {
    work();
    // Destroys the captures now, outside the lock and before the slot is passed on.
    work = nullptr;
    Queues& q = queues();
    std::function<void()> next;
    {
      std::lock_guard lock(q.mutex);
      auto it = q.places.find(place);
      if (it == q.places.end()) return;
      if (!it->second.waiting.empty()) {
        // running stays unchanged, as the slot goes straight to this read.
        next = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
      } else if (--it->second.running == 0) {
        q.places.erase(it);
      }
    }
    if (next) run_in_queue(std::move(place), std::move(next));
  });
}

}  // namespace

boost::asio::thread_pool& file_pool() {
  // hardware_concurrency() may return 0, which gives 32 threads; 24 cores give 48.
  static auto* pool =
      new boost::asio::thread_pool(std::max(kMinFileThreads, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

bool queue_file_read(const std::string& place, std::function<void()> work) {
  Queues& q = queues();
  {
    std::lock_guard lock(q.mutex);
    PlaceQueue& p = q.places[place];
    // With 4 running and 60 waiting, the next read is refused.
    if (p.running + p.waiting.size() >= kFileReadsPerPlace) return false;
    if (p.running >= kFileReadsRunningPerPlace) {
      p.waiting.push_back(std::move(work));
      return true;
    }
    ++p.running;
  }
  run_in_queue(place, std::move(work));
  return true;
}

size_t file_reads_of(const std::string& place) {
  Queues& q = queues();
  std::lock_guard lock(q.mutex);
  auto it = q.places.find(place);
  return it == q.places.end() ? 0 : it->second.running + it->second.waiting.size();
}

}  // namespace vm
