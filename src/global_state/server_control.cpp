/*
 * Holds the current server behind one lock and the shutdown signal behind another, so neither
 * waits for the other. The generation that set_running returns is what its caller later hands to
 * clear_if_generation.
 */
#include "global_state/server_control.h"

namespace vm {

bool ServerControl::is_running() const {
  std::shared_lock lock(state_mutex_);
  return state_.has_value();
}

std::optional<RunningServer> ServerControl::running() const {
  std::shared_lock lock(state_mutex_);
  return state_;
}

uint64_t ServerControl::set_running(LanCapabilities capabilities, uint16_t port) {
  std::unique_lock lock(state_mutex_);
  const uint64_t generation = next_generation_.fetch_add(1) + 1;
  state_ = RunningServer{std::move(capabilities), generation, port};
  return generation;
}

void ServerControl::clear() {
  std::unique_lock lock(state_mutex_);
  state_.reset();
}

// A server that ends late leaves its successor alone: generation 1 clearing while 2 is stored
// changes nothing.
void ServerControl::clear_if_generation(uint64_t generation) {
  std::unique_lock lock(state_mutex_);
  if (state_ && state_->generation == generation) state_.reset();
}

void ServerControl::store_shutdown(std::shared_ptr<ShutdownSender> sender) {
  std::lock_guard lock(shutdown_mutex_);
  shutdown_ = std::move(sender);
}

std::shared_ptr<ShutdownSender> ServerControl::take_shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  return std::exchange(shutdown_, nullptr);
}

}  // namespace vm
