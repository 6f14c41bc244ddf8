/*
 * Awaits run_blocking and run_blocking_or from coroutines and checks, for each kind of result,
 * what arrives and on which threads. A one-thread pool and an io_context run by one other thread
 * give each side a single known thread id. Each case coroutine has its work write Seen::ran on the
 * pool, writes Seen::resumed itself after the co_await, and folds what it received into a string.
 * The table pairs the coroutines with their expected strings, and the test spawns them one after
 * another on the io_context.
 */
#include "global_state/blocking_pool.h"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace asio = boost::asio;

namespace vm {
namespace {

// Move-only and without a default value: what a spawned task's completion cannot carry
// by itself.
class Token {
 public:
  explicit Token(int v) : value_(std::make_unique<int>(v)) {}
  // Must not be called on a moved-from Token, whose pointer is null.
  int value() const { return *value_; }

 private:
  std::unique_ptr<int> value_;
};

// Where the work ran and where the awaiting coroutine went on.
struct Seen {
  // A default-constructed id belongs to no thread, so a case that skips one of the two writes
  // fails the comparison.
  std::thread::id ran, resumed;
};

asio::awaitable<std::string> a_value(asio::thread_pool& pool, Seen& seen) {
  auto work = [&seen] {
    seen.ran = std::this_thread::get_id();
    return std::string("answer");
  };
  auto op = run_blocking(pool, std::move(work));
  std::string got = co_await std::move(op);
  // Read after the co_await, so a coroutine resumed on the pool would record the pool's id here.
  seen.resumed = std::this_thread::get_id();
  co_return "value " + got;
}

asio::awaitable<std::string> a_token(asio::thread_pool& pool, Seen& seen) {
  auto work = [&seen] {
    seen.ran = std::this_thread::get_id();
    return Token(7);
  };
  auto op = run_blocking(pool, std::move(work));
  Token got = co_await std::move(op);
  seen.resumed = std::this_thread::get_id();
  co_return "token " + std::to_string(got.value());
}

asio::awaitable<std::string> nothing(asio::thread_pool& pool, Seen& seen) {
  // Shared with the work, which returns nothing: the 5 shows that it finished before the coroutine
  // went on. Resuming too early could read 0.
  auto written = std::make_shared<int>(0);
  auto work = [&seen, written] {
    seen.ran = std::this_thread::get_id();
    *written = 5;
  };
  auto op = run_blocking(pool, std::move(work));
  co_await std::move(op);
  seen.resumed = std::this_thread::get_id();
  co_return "void wrote " + std::to_string(*written);
}

asio::awaitable<std::string> a_throw(asio::thread_pool& pool, Seen& seen) {
  // The return type is spelled out because a body that only throws would deduce void and repeat
  // the no-value case.
  auto work = [&seen]() -> int {
    seen.ran = std::this_thread::get_id();
    throw std::runtime_error("disk gone");
  };
  // Stays empty if nothing is thrown, and the outcome "threw " then fails against the table.
  std::string what;
  try {
    auto op = run_blocking(pool, std::move(work));
    (void)co_await std::move(op);
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  seen.resumed = std::this_thread::get_id();
  co_return "threw " + what;
}

asio::awaitable<std::string> an_executor(asio::thread_pool& pool, Seen& seen) {
  auto work = [&seen] {
    seen.ran = std::this_thread::get_id();
    return Token(9);
  };
  // Hands over a type-erased executor of the same pool, so the work must still run on the pool's
  // one thread.
  auto op = run_blocking(asio::any_io_executor(pool.get_executor()), std::move(work));
  Token got = co_await std::move(op);
  seen.resumed = std::this_thread::get_id();
  co_return "token " + std::to_string(got.value());
}

// run_blocking_or: a throw becomes the caller's own value.
template <class Thrown>
asio::awaitable<std::string> mapped(asio::thread_pool& pool, Seen& seen, Thrown thrown) {
  auto work = [&seen, thrown]() -> std::string {
    seen.ran = std::this_thread::get_id();
    throw thrown;
  };
  // For a std::exception the text is its what(), giving "mapped disk gone". For the thrown int 42
  // it is the last argument below, giving "mapped not a std::exception".
  auto failed = [](std::string_view what) { return "mapped " + std::string(what); };
  auto op = run_blocking_or(pool, std::move(work), failed, "not a std::exception");
  std::string got = co_await std::move(op);
  seen.resumed = std::this_thread::get_id();
  co_return got;
}

asio::awaitable<std::string> mapped_std(asio::thread_pool& pool, Seen& seen) {
  // Returning the coroutine unawaited is fine: mapped takes the exception by value, so its frame
  // holds a copy.
  return mapped(pool, seen, std::runtime_error("disk gone"));
}

asio::awaitable<std::string> mapped_other(asio::thread_pool& pool, Seen& seen) { return mapped(pool, seen, 42); }

asio::awaitable<std::string> mapped_not_thrown(asio::thread_pool& pool, Seen& seen) {
  auto work = [&seen] {
    seen.ran = std::this_thread::get_id();
    return std::string("answer");
  };
  auto failed = [](std::string_view what) { return "mapped " + std::string(what); };
  auto op = run_blocking_or(pool, std::move(work), failed);
  std::string got = co_await std::move(op);
  seen.resumed = std::this_thread::get_id();
  co_return "value " + got;
}

struct RunCase {
  const char* name;
  // A plain function pointer, so the template mapped enters the table through its two wrappers.
  asio::awaitable<std::string> (*run)(asio::thread_pool&, Seen&);
  const char* outcome;
};

const RunCase kRunCases[] = {
    {"value", a_value, "value answer"},
    {"move-only value without a default", a_token, "token 7"},
    {"no value", nothing, "void wrote 5"},
    {"exception rethrown in the awaiting coroutine", a_throw, "threw disk gone"},
    {"on a given executor", an_executor, "token 9"},
    {"exception mapped to the caller's value", mapped_std, "mapped disk gone"},
    {"anything else mapped with the caller's text", mapped_other, "mapped not a std::exception"},
    {"mapping left alone without a throw", mapped_not_thrown, "value answer"},
};

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::thread_pool pool(1);
  std::promise<std::thread::id> pool_id;
  // Learns the pool thread's id by running a task on it.
  asio::post(pool, [&] { pool_id.set_value(std::this_thread::get_id()); });
  const std::thread::id pool_thread = pool_id.get_future().get();

  asio::io_context io;
  // Keeps io.run() from returning while no coroutine is pending, before the first case and between
  // cases.
  auto guard = asio::make_work_guard(io);
  std::promise<std::thread::id> runtime_id;
  std::thread runtime([&] {
    runtime_id.set_value(std::this_thread::get_id());
    io.run();
  });
  const std::thread::id runtime_thread = runtime_id.get_future().get();

  for (const RunCase& c : kRunCases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    std::future<std::string> outcome = asio::co_spawn(io, c.run(pool, seen), asio::use_future);
    // get() alone would block for good on a lost completion.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), c.outcome);
    EXPECT_EQ(seen.ran, pool_thread);
    EXPECT_EQ(seen.resumed, runtime_thread);
  }
  // The guard goes first: while it is held, io.run() does not return and the join would hang.
  guard.reset();
  runtime.join();
  pool.join();
}

}  // namespace
}  // namespace vm
