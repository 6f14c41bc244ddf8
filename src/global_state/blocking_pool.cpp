#include "global_state/blocking_pool.h"

#include <algorithm>
#include <thread>

namespace vm {

namespace {
// HLS starts wait up to 8 s for a playlist and probes for ffprobe: threads mostly wait,
// so the pool is larger than the core count.
constexpr unsigned kMinBlockingThreads = 16;
}  // namespace

boost::asio::thread_pool& blocking_pool() {
  static auto* pool =
      new boost::asio::thread_pool(std::max(kMinBlockingThreads, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace vm
