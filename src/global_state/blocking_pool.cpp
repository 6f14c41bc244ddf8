#include "global_state/blocking_pool.h"

#include <algorithm>
#include <thread>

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

boost::asio::thread_pool& blocking_pool() {
  static auto* pool =
      new boost::asio::thread_pool(std::max(kMinBlockingThreads, 2 * std::thread::hardware_concurrency()));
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
