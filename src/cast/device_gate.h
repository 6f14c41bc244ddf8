// Keeps requests to one device from piling up: at most one request of each kind in
// flight per device (later ones wait for it, without holding a thread), and none while
// the device is known to be unreachable (they fail at once with the error that showed
// it). A television that accepts and never answers costs one request's limit per kind,
// not one per tap.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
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
  // `kind` to `device_id` is in flight. Fails without running it while the device is
  // known unreachable, with the error that showed it. An error marked no_answer makes
  // the device unreachable; any other outcome makes it reachable again.
  template <class T, class Request>
  boost::asio::awaitable<Result<T, CastError>> run(std::string device_id, std::string kind, Request request) {
    const std::string key = device_id + '\n' + kind;
    auto acquire_op = acquire(key);
    co_await std::move(acquire_op);
    Result<T, CastError> result = fail(CastError::protocol("device request did not complete"));
    try {
      if (auto down = unreachable_error(device_id)) {
        result = fail(std::move(*down));
      } else {
        auto op = request();
        result = co_await std::move(op);
        record(device_id, result ? nullptr : &result.error());
      }
    } catch (const std::exception& e) {
      result = fail(CastError::protocol(std::string("device request: ") + e.what()));
    } catch (...) {
    }
    release(key);
    co_return result;
  }

  // The error a request to the device fails with now; nothing while it is reachable.
  std::optional<CastError> unreachable_error(const std::string& device_id);

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Slot {
    bool busy = false;
    std::deque<std::shared_ptr<Channel>> waiters;  // each gets the slot in turn
  };
  struct Down {
    CastError error;
    std::chrono::steady_clock::time_point until;
  };

  boost::asio::awaitable<void> acquire(const std::string& key);
  void release(const std::string& key);
  // `error` null: the request succeeded.
  void record(const std::string& device_id, const CastError* error);

  DeviceGateOptions options_;
  std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;  // by device and kind
  std::unordered_map<std::string, Down> down_;   // by device
};

// The process's gate, shared by the renderer commands and the poller.
DeviceGate& device_gate();

}  // namespace vm
