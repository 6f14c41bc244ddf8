#include "global_state/notifier.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace vm {
namespace {

TEST(Notifier, StoredPermitEndsTheNextWaitAndNotifiesCoalesce) {
  Notifier n;
  EXPECT_FALSE(n.wait(0ms)) << "nothing stored at first";
  n.notify();
  n.notify();
  n.notify();
  EXPECT_TRUE(n.wait(0ms));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(n.wait(40ms)) << "three notifies before the wait count as one";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

TEST(Notifier, BlockingWaitWakesOnNotifyFromAnotherThread) {
  Notifier n;
  const pid_t waiter = ::gettid();
  std::thread t([&] {
    // Only once the waiter sleeps: a notify before its wait would be a stored permit.
    EXPECT_TRUE(test::wait_until([&] { return test::thread_blocks_in(waiter, SYS_futex); }, 10s, 1ms))
        << "never saw the waiter sleep";
    n.notify();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(n.wait(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  EXPECT_FALSE(n.wait(0ms)) << "the wake-up was consumed by the waiter, not stored";
}

TEST(Notifier, AsyncWaitPermitTimeoutAndWake) {
  Notifier n;
  asio::io_context io;
  std::vector<std::string> seen;
  std::thread notifier_thread;
  const pid_t loop = ::gettid();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        n.notify();
        n.notify();
        seen.push_back(co_await n.async_wait(10s) ? "stored" : "timeout");
        auto start = std::chrono::steady_clock::now();
        bool woke = co_await n.async_wait(40ms);
        seen.push_back(!woke && std::chrono::steady_clock::now() - start >= 40ms ? "timed out" : "wrong");
        notifier_thread = std::thread([&] {
          // Once the loop has nothing left to run, the coroutine waits.
          EXPECT_TRUE(test::wait_until([&] { return test::event_loop_idle(loop); }, 10s, 1ms))
              << "never saw the loop idle";
          n.notify();
        });
        start = std::chrono::steady_clock::now();
        woke = co_await n.async_wait(10s);
        seen.push_back(woke && std::chrono::steady_clock::now() - start < 5s ? "woken" : "wrong");
      },
      asio::detached);
  io.run();
  notifier_thread.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"stored", "timed out", "woken"}));
  EXPECT_FALSE(n.wait(0ms)) << "a wake-up handed to an async waiter is not stored as well";
}

// Notifies racing with short async timeouts: each notify is either consumed by a wait
// that returned true or left stored, never lost and never counted twice.
TEST(Notifier, NotifyRacingAsyncTimeoutsIsNeverLost) {
  Notifier n;
  asio::io_context io;
  int woken = 0;
  constexpr int kRounds = 300;
  std::atomic<int> phase{0};
  std::thread t([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (phase.load() <= i) std::this_thread::yield();
      n.notify();
    }
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          phase.store(i + 1);
          // Timeouts short enough to race with the notify.
          if (co_await n.async_wait(std::chrono::microseconds(i % 50))) ++woken;
          else if (n.wait(5s)) ++woken;  // it must then have been stored
        }
      },
      asio::detached);
  io.run();
  t.join();
  EXPECT_EQ(woken, kRounds);
  EXPECT_FALSE(n.wait(0ms));
}

TEST(Notifier, AWaiterDestroyedMidWaitDoesNotSwallowTheNextWakeUp) {
  Notifier n;
  bool finished = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await n.async_wait(10s);
          finished = true;
        },
        asio::detached);
    io.run_for(30ms);
  }  // the suspended coroutine is destroyed with its io_context
  EXPECT_FALSE(finished);
  n.notify();
  EXPECT_TRUE(n.wait(0ms)) << "the wake-up is stored for the next waiter";
}

}  // namespace
}  // namespace vm
