// The cast hub over a real catalog file, a running io_context and a recording device
// commander, with the event bus watched.
#pragma once

#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cast/device_command.h"
#include "cast/hub.h"
#include "library/catalog.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

namespace vm::test {

// "Load {url} {title}[ from {start}][ of {duration, rounded}][ stream from {offset}]", "Resume", "Pause", "Stop", "Seek {s}", "Volume {l}", each after the
// device id and a space.
std::string describe_command(const std::string& device_id, const DeviceCommand& command);

class RecordingCommander final : public DeviceCommander {
 public:
  boost::asio::awaitable<CastOutcome> send(CastDevice device, DeviceCommand command) override;
  std::vector<std::string> take();
  void refuse_with(std::optional<CastError> error);

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::optional<CastError> refusal_;
};

CastDevice make_device(CastProtocol protocol, std::string address, std::string name);

struct HubFixture {
  HubFixture();
  ~HubFixture();

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // Optional: a spawned task's completion needs a default-constructible value.
    auto wrapped = [op = std::move(op)]() mutable -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(op);
    };
    auto f = boost::asio::co_spawn(io, std::move(wrapped), boost::asio::use_future);
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "hub operation did not finish";
      std::abort();
    }
    return std::move(*f.get());
  }
  void add_device(const CastDevice& d);
  void exec(const std::string& sql);
  std::string query(const std::string& sql);
  // The texts published since the last call.
  std::vector<std::string> events();

  std::string data_dir = make_temp_dir("hub");
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  DbHandle db;
  SseBus bus;
  std::optional<SseBus::Receiver> watcher;
  std::shared_ptr<CastHub> hub = std::make_shared<CastHub>();
  std::shared_ptr<RecordingCommander> commander = std::make_shared<RecordingCommander>();
};

}  // namespace vm::test
