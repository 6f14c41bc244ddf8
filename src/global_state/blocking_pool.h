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
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vm {

// Process-wide pools, made on first use and never destroyed (detached work may still
// hold them at exit). Sized for waiting work, not for the core count.
boost::asio::thread_pool& blocking_pool();
boost::asio::thread_pool& probe_pool();
boost::asio::thread_pool& device_pool();
boost::asio::thread_pool& piece_pool();

// What a task that threw says: the what() of a std::exception, else `otherwise`.
std::string exception_text(std::exception_ptr e, const char* otherwise = "task did not complete");

namespace detail {

template <class F>
using BlockingResult = std::invoke_result_t<F&>;

// The part of a blocking call that does not depend on the callable is compiled once
// (blocking_pool.cpp): Asio's spawn machinery is the costliest code a route compiles.
struct BlockingTask {
  virtual ~BlockingTask() = default;
  virtual void run() = 0;
};

// Runs task->run() on `pool` and resumes the caller on its own executor; rethrows what
// run() threw. The task is shared: it outlives a caller destroyed while it runs. A pool
// is passed as itself: its executor's conversion to any_io_executor is compiled here once.
boost::asio::awaitable<void> run_task_on(boost::asio::any_io_executor pool, std::shared_ptr<BlockingTask> task);
boost::asio::awaitable<void> run_task_on(boost::asio::thread_pool* pool, std::shared_ptr<BlockingTask> task);

template <class R>
struct BlockingSlot {
  std::optional<R> value;
  template <class F>
  void fill(F& f) {
    value.emplace(f());
  }
  R take() { return std::move(*value); }
};

template <>
struct BlockingSlot<void> {
  template <class F>
  void fill(F& f) {
    f();
  }
  void take() {}
};

template <class F>
struct BlockingCall final : BlockingTask {
  static_assert(!std::is_reference_v<BlockingResult<F>>,
                "a blocking task answers a value, not a reference into its thread");
  explicit BlockingCall(F f) : work(std::move(f)) {}
  void run() override { slot.fill(work); }
  F work;
  BlockingSlot<BlockingResult<F>> slot;
};

// Pool: a thread_pool* or an any_io_executor.
template <class Pool, class F>
boost::asio::awaitable<BlockingResult<F>> run_blocking_on(Pool pool, F f) {
  auto call = std::make_shared<BlockingCall<F>>(std::move(f));
  // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
  auto op = run_task_on(std::move(pool), call);
  co_await std::move(op);
  co_return call->slot.take();
}

template <class Pool, class F, class OnThrow>
boost::asio::awaitable<BlockingResult<F>> run_blocking_or_on(Pool pool, F f, OnThrow on_throw, const char* otherwise) {
  using R = BlockingResult<F>;
  auto call = std::make_shared<BlockingCall<F>>(std::move(f));
  std::exception_ptr failed;
  try {
    auto op = run_task_on(std::move(pool), call);
    co_await std::move(op);
  } catch (...) {
    failed = std::current_exception();
  }
  if constexpr (std::is_void_v<R>) {
    if (failed) on_throw(exception_text(failed, otherwise));
  } else {
    if (failed) co_return R(on_throw(exception_text(failed, otherwise)));
    co_return call->slot.take();
  }
}

}  // namespace detail

// Callers: pass the callable as a named variable, not a lambda written inside the
// co_await expression (g++ 12 destroys temporaries of a co_await expression twice).
// Runs `f` on `pool` and resumes the awaiting coroutine on its own executor with f's
// result: any value (move-only, without a default) or none. An exception thrown by `f`
// is rethrown here.
template <class F>
boost::asio::awaitable<detail::BlockingResult<F>> run_blocking(boost::asio::thread_pool& pool, F f) {
  return detail::run_blocking_on(&pool, std::move(f));
}

template <class F>
boost::asio::awaitable<detail::BlockingResult<F>> run_blocking(boost::asio::any_io_executor pool, F f) {
  return detail::run_blocking_on(std::move(pool), std::move(f));
}

template <class F>
boost::asio::awaitable<detail::BlockingResult<F>> run_blocking(F f) {
  return run_blocking(blocking_pool(), std::move(f));
}

// run_blocking for callers whose failures are values: a throw from `f` answers
// on_throw(exception_text(e, otherwise)) instead, converted to f's result type. The
// text `otherwise` must outlive the call (a literal).
template <class F, class OnThrow>
boost::asio::awaitable<detail::BlockingResult<F>> run_blocking_or(boost::asio::thread_pool& pool, F f,
                                                                  OnThrow on_throw,
                                                                  const char* otherwise = "task did not complete") {
  return detail::run_blocking_or_on(&pool, std::move(f), std::move(on_throw), otherwise);
}

template <class F, class OnThrow>
boost::asio::awaitable<detail::BlockingResult<F>> run_blocking_or(boost::asio::any_io_executor pool, F f,
                                                                  OnThrow on_throw,
                                                                  const char* otherwise = "task did not complete") {
  return detail::run_blocking_or_on(std::move(pool), std::move(f), std::move(on_throw), otherwise);
}

}  // namespace vm
