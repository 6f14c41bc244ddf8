// The event stream races a bus wait against the peer's departure, so waits get
// cancelled; a cancelled wait must not swallow the next wake-up.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "global_state/notifier.h"

namespace vm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(NotifierCancel, ACancelledWaitLeavesTheNextWakeToTheNextWait) {
  asio::io_context ioc;
  Notifier n;
  std::optional<bool> woke;
  auto started = std::chrono::steady_clock::now();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await (n.async_wait(10s) || sleep_for(10ms));  // the wait loses and is cancelled
        std::thread([&] {
          std::this_thread::sleep_for(20ms);
          n.notify();
        }).detach();
        started = std::chrono::steady_clock::now();
        woke = co_await n.async_wait(3s);
      },
      asio::detached);
  ioc.run();
  ASSERT_TRUE(woke.has_value());
  EXPECT_TRUE(*woke);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
}  // namespace vm
