// Runs one coroutine of the cast code to its end on a private io_context.
#pragma once

#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vm::test {

template <class T>
T run_async(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  // Optional: the future needs a default-constructible value.
  auto wrapped = [op = std::move(op)]() mutable -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(op));
  };
  auto future = boost::asio::co_spawn(io, wrapped(), boost::asio::use_future);
  io.run();
  return std::move(*future.get());
}

}  // namespace vm::test
