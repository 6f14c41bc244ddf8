// The LAN server's control record: the running server (port, capabilities, generation)
// under a reader-writer lock, the one-shot shutdown signal and the generation counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace vm {

struct LanCapabilities {
  std::string control_capability;
  std::string media_capability;
  std::string desktop_sse_capability;
};

struct RunningServer {
  LanCapabilities capabilities;
  uint64_t generation = 0;
  uint16_t port = 0;
};

// One-shot signal without payload: the first fire runs the stored action once.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::function<void()> on_fire) : on_fire_(std::move(on_fire)) {}
  void fire() {
    if (on_fire_) std::exchange(on_fire_, nullptr)();
  }

 private:
  std::function<void()> on_fire_;
};

class ServerControl {
 public:
  bool is_running() const;
  std::optional<RunningServer> running() const;
  // Stores a RunningServer with a new generation (1 for the first server of a run).
  uint64_t set_running(LanCapabilities capabilities, uint16_t port);
  void clear();
  // Empties the record only when it holds a server of this generation.
  void clear_if_generation(uint64_t generation);

  // The shutdown signal: stored by the server start, taken and fired at exit.
  void store_shutdown(std::shared_ptr<ShutdownSender> sender);
  std::shared_ptr<ShutdownSender> take_shutdown();

  uint64_t next_generation() const { return next_generation_.load(); }

 private:
  mutable std::shared_mutex state_mutex_;
  std::optional<RunningServer> state_;
  std::mutex shutdown_mutex_;
  std::shared_ptr<ShutdownSender> shutdown_;
  std::atomic<uint64_t> next_generation_{0};
};

using ServerControlHandle = std::shared_ptr<ServerControl>;

}  // namespace vm
