// Keeps requests to one device from piling up: at most one request of each kind in
// flight per device (later ones wait for it, without holding a thread), and none while
// the device is known to be unreachable (they fail at once, saying so). A television
// that accepts and never answers costs one request's limit per kind, not one per tap.
// Only a request that started after the device's last answer can show it unreachable:
// one that was under way while the device answered another says nothing about now.
#pragma once

#include <chrono>
#include <deque>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.h"
#include "global_state/cast_records.h"

namespace vm {

struct DeviceGateOptions {
  // How long a device whose request nobody answered is taken for unreachable, unless a
  // request to it succeeds first.
  std::chrono::milliseconds unreachable_hold{5000};
};

class DeviceGate {
 public:
  explicit DeviceGate(DeviceGateOptions options = {}) : options_(options) {}

  // Runs `request()` (an awaitable of Result<T, CastError>) once no other request of
  // `kind` to the device is in flight. Fails without running it while the device is
  // known unreachable (unreachable_error). An error marked no_answer makes the device
  // unreachable, unless another request to it was answered since this one started or
  // `abandoned` says its caller gave up on it; any other outcome is an answer and makes
  // the device reachable again at once.
  template <class T, class Request>
  boost::asio::awaitable<Result<T, CastError>> run(CastDevice device, std::string kind, Request request,
                                                   std::function<bool()> abandoned = {}) {
    const std::string key = device.id + '\n' + kind;
    auto acquire_op = acquire(key);
    co_await std::move(acquire_op);
    Result<T, CastError> result = fail(CastError::protocol("device request did not complete"));
    try {
      if (auto down = unreachable_error(device.id)) {
        result = fail(std::move(*down));
      } else {
        const uint64_t started = answers(device.id);
        auto op = request();
        result = co_await std::move(op);
        const bool given_up = !result && abandoned && abandoned();
        if (!given_up) record(device, started, result ? nullptr : &result.error());
      }
    } catch (const std::exception& e) {
      result = fail(CastError::protocol(std::string("device request: ") + e.what()));
    } catch (...) {
    }
    release(key);
    co_return result;
  }

  // The error a request to the device fails with now (no_answer, "{name} is not
  // answering"); nothing while it is reachable.
  std::optional<CastError> unreachable_error(const std::string& device_id);

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Slot {
    bool busy = false;
    std::deque<std::shared_ptr<Channel>> waiters;  // each gets the slot in turn
  };
  struct Down {
    std::string name;
    std::chrono::steady_clock::time_point until;
  };

  boost::asio::awaitable<void> acquire(const std::string& key);
  void release(const std::string& key);
  // How many answers the device gave so far: a request's epoch.
  uint64_t answers(const std::string& device_id);
  // `error` null: the request succeeded. `started`: the epoch when it started.
  void record(const CastDevice& device, uint64_t started, const CastError* error);

  DeviceGateOptions options_;
  std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;  // by device and kind
  std::unordered_map<std::string, Down> down_;   // by device
  std::unordered_map<std::string, uint64_t> answers_;  // by device
};

// The process's gate, shared by the renderer commands and the poller.
DeviceGate& device_gate();

}  // namespace vm
