// A wake-up that holds at most one stored permit: a notify with nobody waiting is kept,
// and the next wait ends at once; several notifies before that wait count as one.
// Waits come in a blocking and an Asio-coroutine form.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vm {

class Notifier {
 public:
  using Duration = std::chrono::steady_clock::duration;

  void notify();
  // True when woken, false when the timeout passed first.
  bool wait(Duration timeout);
  boost::asio::awaitable<bool> async_wait(Duration timeout);

 private:
  // Wraps an Asio channel, defined in the .cpp to keep its headers out of every includer.
  struct AsyncWaiter;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
  int blocking_waiters_ = 0;
  // Weak: a waiter whose coroutine was destroyed mid-wait expires instead of
  // swallowing the next wake-up.
  std::vector<std::weak_ptr<AsyncWaiter>> async_waiters_;
};

}  // namespace vm
