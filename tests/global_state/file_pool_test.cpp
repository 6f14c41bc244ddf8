// The file pool's queues: a place runs a few reads at once and keeps a bounded number
// waiting, refusing the rest at once; other places run beside a place that hangs.
#include "global_state/file_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace asio = boost::asio;

namespace vm {
namespace {

using namespace std::chrono_literals;

TEST(FilePool, APlaceThatHangsHoldsAFewThreadsAndABoundedQueue) {
  const std::string hung = "/srv/hung", other = "/srv/other";
  // A shared_future lets one set_value release every blocked read.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Counts reads that got a thread, not queued ones; atomic because pool threads raise it.
  std::atomic<size_t> started{0};
  for (size_t i = 0; i < kFileReadsPerPlace; ++i)
    ASSERT_TRUE(queue_file_read(hung, [gate, &started] {
      ++started;
      gate.wait();
    }));
  // Running and waiting reads together now fill the place, so this one gets false and its callable
  // must never run.
  EXPECT_FALSE(queue_file_read(hung, [] { ADD_FAILURE() << "ran past the bound"; }));
  EXPECT_EQ(file_reads_of(hung), kFileReadsPerPlace);
  // The reads start on other threads in their own time, so the count is polled.
  EXPECT_TRUE(test::wait_until([&] { return started == kFileReadsRunningPerPlace; }, 10s)) << started;

  std::promise<void> ran;
  ASSERT_TRUE(queue_file_read(other, [&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "another place waited behind the hung one";
  EXPECT_EQ(started, kFileReadsRunningPerPlace) << "the waiting reads of a place took threads";

  release.set_value();
  // Waiting reads start as running ones finish, and find the gate open. Zero means both kinds are
  // done, so started must then equal the full number queued. It also means that no read still uses
  // the locals captured by reference.
  EXPECT_TRUE(test::wait_until([&] { return file_reads_of(hung) == 0; }, 10s)) << file_reads_of(hung);
  EXPECT_EQ(started, kFileReadsPerPlace);
  std::promise<void> again;
  EXPECT_TRUE(queue_file_read(hung, [&again] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

// Awaited from the caller's context: the value, none when the place is full, or the
// callable's exception.
TEST(FilePool, RunFileReadAnswersOnTheCallersContext) {
  asio::io_context ioc;
  // Keeps ioc.run() going between the calls to run, each of which blocks this thread until its
  // coroutine ends.
  auto work = asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  auto run = [&](asio::awaitable<std::optional<int>> op) {
    return asio::co_spawn(ioc, std::move(op), asio::use_future).get();
  };
  auto answer = [] { return 7; };
  EXPECT_EQ(run(run_file_read("/srv/a", answer)), std::optional<int>(7));
  auto throws = []() -> int { throw std::runtime_error("read failed"); };
  EXPECT_THROW(run(run_file_read("/srv/a", throws)), std::runtime_error);

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (size_t i = 0; i < kFileReadsPerPlace; ++i) ASSERT_TRUE(queue_file_read("/srv/full", [gate] { gate.wait(); }));
  // answer can only give 7, so an empty optional has to come from the refusal.
  EXPECT_EQ(run(run_file_read("/srv/full", answer)), std::nullopt);
  release.set_value();
  EXPECT_TRUE(test::wait_until([] { return file_reads_of("/srv/full") == 0; }, 10s));
  // Without the guard ioc.run() can return, and the join ends.
  work.reset();
  io.join();
}

}  // namespace
}  // namespace vm
