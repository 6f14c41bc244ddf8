#include "global_state/notifier.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace vm {

struct Notifier::AsyncWaiter {
  explicit AsyncWaiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

void Notifier::notify() {
  std::shared_ptr<AsyncWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    while (!waiter && !async_waiters_.empty()) {
      waiter = async_waiters_.front().lock();
      async_waiters_.erase(async_waiters_.begin());
    }
    if (!waiter) {
      permit_ = true;
      if (blocking_waiters_ > 0) cv_.notify_one();
    }
  }
  if (waiter) waiter->channel.try_send(boost::system::error_code{});
}

bool Notifier::wait(Duration timeout) {
  std::unique_lock lock(mutex_);
  ++blocking_waiters_;
  bool woke = cv_.wait_for(lock, timeout, [&] { return permit_; });
  --blocking_waiters_;
  if (woke) permit_ = false;
  return woke;
}

asio::awaitable<bool> Notifier::async_wait(Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<AsyncWaiter>(ex);
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return true;
    }
    async_waiters_.push_back(waiter);
  }
  asio::steady_timer timer(ex, timeout);
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec_recv, ec_timer;
  auto result = co_await (waiter->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec_recv)) ||
                          timer.async_wait(asio::redirect_error(asio::use_awaitable, ec_timer)));
  if (result.index() == 0 && !ec_recv) co_return true;
  const bool timed_out = result.index() == 1 && !ec_timer;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(async_waiters_.begin(), async_waiters_.end(),
                         [&](const std::weak_ptr<AsyncWaiter>& w) { return w.lock() == waiter; });
  if (it != async_waiters_.end()) {
    // A cancelled or timed-out wait must leave the list: a stale entry would take the
    // next notify from the waiter that comes after it.
    async_waiters_.erase(it);
    co_return false;
  }
  // A notify already picked this waiter. A timeout takes the wake; a cancelled wait
  // hands it on to the next wait.
  if (timed_out) co_return true;
  permit_ = true;
  co_return false;
}

}  // namespace vm
