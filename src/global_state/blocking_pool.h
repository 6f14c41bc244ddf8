// The blocking-work pools; nothing here runs on a thread of the async runtime.
//   blocking_pool(): short blocking work that answers must not wait behind: catalog work
//     of the LAN routes, file reads, scan, covers.
//   probe_pool(): work that waits on a child for seconds: probes, playability, HLS
//     starts (up to 8 s for a playlist). Its own threads, so a title whose probe hangs
//     never stalls the catalog or a file body; work over its size queues there and
//     leaves the other pool alone.
//   device_pool(): requests to renderers on the LAN (descriptions, SOAP, AirPlay,
//     Chromecast sessions, discovery): a television that accepts and never answers
//     holds one of these threads for a request's whole limit, and only these.
//   piece_pool(): one thread for catalog reads that answer piece by piece (the movie
//     list). They run one at a time anyway, under the catalog's one lock; on one thread
//     they also take their memory from one heap. Spread over the blocking pool, each of
//     its threads kept a piece's worth in a heap of its own (glibc's per-thread arenas),
//     and the resident size grew with every long answer until all of them had.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vm {

// Process-wide pools, made on first use and never destroyed (detached work may still
// hold them at exit). Sized for waiting work, not for the core count.
boost::asio::thread_pool& blocking_pool();
boost::asio::thread_pool& probe_pool();
boost::asio::thread_pool& device_pool();
boost::asio::thread_pool& piece_pool();

// Callers: pass the callable as a named variable, not a lambda written inside the
// co_await expression (g++ 12 destroys temporaries of a co_await expression twice).
// Runs `f` on `pool` and resumes the awaiting coroutine on its own executor with the
// result. An exception thrown by `f` is rethrown here (a task that did not complete).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries
  // twice.
  auto task = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  auto op = boost::asio::co_spawn(pool.get_executor(), std::move(task), boost::asio::use_awaitable);
  co_return co_await std::move(op);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  return run_blocking(blocking_pool(), std::move(f));
}

}  // namespace vm
