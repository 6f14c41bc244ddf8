#include "cast/device_gate.h"

namespace vm {

namespace asio = boost::asio;

asio::awaitable<void> DeviceGate::acquire(const std::string& key) {
  std::shared_ptr<Channel> turn;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[key];
    if (!slot.busy) {
      slot.busy = true;
      co_return;
    }
    // Room for one message: the release that hands over never waits for the receiver.
    turn = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    slot.waiters.push_back(turn);
  }
  auto wait = turn->async_receive(asio::use_awaitable);
  co_await std::move(wait);
}

void DeviceGate::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(key);
  if (it == slots_.end()) return;
  if (it->second.waiters.empty()) {
    slots_.erase(it);
    return;
  }
  std::shared_ptr<Channel> next = std::move(it->second.waiters.front());
  it->second.waiters.pop_front();
  next->try_send(boost::system::error_code{});  // the slot stays busy: it is the waiter's now
}

std::optional<CastError> DeviceGate::unreachable_error(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  auto it = down_.find(device_id);
  if (it == down_.end()) return std::nullopt;
  if (std::chrono::steady_clock::now() >= it->second.until) {
    down_.erase(it);
    return std::nullopt;
  }
  // Its own words: the error that showed it belongs to another request, maybe long gone.
  return CastError::no_answer_from(it->second.name + " is not answering");
}

uint64_t DeviceGate::answers(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(device_id);
  return it == answers_.end() ? 0 : it->second;
}

void DeviceGate::record(const CastDevice& device, uint64_t started, const CastError* error) {
  std::lock_guard lock(mutex_);
  if (error && error->no_answer) {
    auto it = answers_.find(device.id);
    const uint64_t now_epoch = it == answers_.end() ? 0 : it->second;
    if (now_epoch != started) return;  // the device answered meanwhile
    const std::string name = device.name.empty() ? device.id : device.name;
    down_.insert_or_assign(device.id, Down{name, std::chrono::steady_clock::now() + options_.unreachable_hold});
    return;
  }
  ++answers_[device.id];
  down_.erase(device.id);
}

DeviceGate& device_gate() {
  // Leaked on purpose: detached requests may still pass through it at exit.
  static auto* gate = new DeviceGate;
  return *gate;
}

}  // namespace vm
