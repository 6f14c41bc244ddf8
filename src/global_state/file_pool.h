// Reads of files that are not on a local file system (a NAS, sshfs, NFS, FUSE): a pool
// of their own, so that a share that stops answering holds only these threads and never
// the catalog's (blocking_pool()). Each place has a queue: a few of its reads run at once
// and a bounded number wait behind them; past that a read is refused at once (the route
// answers 503 "busy") instead of waiting without end. A hung place thus holds at most
// kFileReadsRunningPerPlace threads of this pool and kFileReadsPerPlace waiting reads.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "global_state/blocking_pool.h"

namespace vm {

inline constexpr size_t kFileReadsRunningPerPlace = 4;
// Running and waiting together: room for a page of covers opened at once.
inline constexpr size_t kFileReadsPerPlace = 64;

boost::asio::thread_pool& file_pool();

// Queues `work` for `place`; false (and `work` dropped) when the place already holds
// kFileReadsPerPlace reads. `work` runs on file_pool() and must not throw.
bool queue_file_read(const std::string& place, std::function<void()> work);

// Reads of `place` running or waiting now.
size_t file_reads_of(const std::string& place);

// Runs `f` on the file pool in the queue of `place` and resumes the caller on its own
// executor with f's result; none at once when the place's queue is full. An exception
// thrown by `f` is rethrown here. Pass the callable as a named variable (see
// run_blocking).
template <class F>
boost::asio::awaitable<std::optional<detail::BlockingResult<F>>> run_file_read(std::string place, F f) {
  using R = detail::BlockingResult<F>;
  static_assert(!std::is_void_v<R>, "a file read answers a value");
  struct Call {
    explicit Call(F fn) : work(std::move(fn)) {}
    F work;
    std::optional<R> value;
    std::exception_ptr failed;
  };
  auto call = std::make_shared<Call>(std::move(f));
  auto start = [place = std::move(place), call](auto handler) {
    using Handler = decltype(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    auto resume = [h](bool ran) {
      auto ex = boost::asio::get_associated_executor(*h);
      boost::asio::post(ex, [h, ran]() mutable { std::move(*h)(ran); });
    };
    auto work = [call, resume] {
      try {
        call->value.emplace(call->work());
      } catch (...) {
        call->failed = std::current_exception();
      }
      resume(true);
    };
    if (!queue_file_read(place, std::move(work))) resume(false);
  };
  // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
  auto op = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
      std::move(start), boost::asio::use_awaitable);
  const bool ran = co_await std::move(op);
  if (!ran) co_return std::nullopt;
  if (call->failed) std::rethrow_exception(call->failed);
  co_return std::move(call->value);
}

}  // namespace vm
