#include "global_state/blocking_pool.h"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "global_state/pool_sizes.h"

namespace vm {

namespace {
// Scan, covers and catalog work share these threads with file reads of many readers.
constexpr unsigned kMinBlockingThreads = 16;
// Probes and HLS starts mostly wait on ffprobe and ffmpeg; a few at a time keep the
// machine responsive, and more only queue.
constexpr unsigned kProbeThreads = 8;
// Renderer requests only wait on the network. Each device has at most one request of
// each kind in flight, so a few silent devices cannot take them all.
constexpr unsigned kDeviceThreads = 16;
}  // namespace

unsigned device_pool_threads() { return kDeviceThreads; }
unsigned blocking_pool_threads() { return std::max(kMinBlockingThreads, 2 * std::thread::hardware_concurrency()); }
unsigned probe_pool_threads() { return kProbeThreads; }

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(blocking_pool_threads());
  return *pool;
}

boost::asio::thread_pool& probe_pool() {
  static auto* pool = new boost::asio::thread_pool(kProbeThreads);
  return *pool;
}

boost::asio::thread_pool& device_pool() {
  static auto* pool = new boost::asio::thread_pool(kDeviceThreads);
  return *pool;
}

boost::asio::thread_pool& piece_pool() {
  static auto* pool = new boost::asio::thread_pool(1);
  return *pool;
}

namespace detail {

boost::asio::awaitable<void> run_task_on(boost::asio::any_io_executor pool, std::shared_ptr<BlockingTask> task) {
  // A local first: g++ 12 lets a lambda's init-capture of a coroutine's parameter read
  // the caller's argument instead of the frame's copy.
  std::shared_ptr<BlockingTask> t = std::move(task);
  auto body = [t]() -> boost::asio::awaitable<void> {
    t->run();
    co_return;
  };
  // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
  auto op = boost::asio::co_spawn(pool, std::move(body), boost::asio::use_awaitable);
  co_await std::move(op);
}

boost::asio::awaitable<void> run_task_on(boost::asio::thread_pool* pool, std::shared_ptr<BlockingTask> task) {
  return run_task_on(boost::asio::any_io_executor(pool->get_executor()), std::move(task));
}

}  // namespace detail

std::string exception_text(std::exception_ptr e, const char* otherwise) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return otherwise;
}

}  // namespace vm
