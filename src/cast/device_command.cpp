#include "cast/device_command.h"

#include <variant>

#include "cast/device_gate.h"
#include "cast/renderer_driver.h"

namespace vm {

namespace {

// The gate's key: one request of each kind per device in flight. What changes the
// playing media is one kind, so that a stop sent after a load never overtakes it.
const char* command_kind(const DeviceCommand& command) {
  struct Kind {
    const char* operator()(const LoadCommand&) const { return "play"; }
    const char* operator()(const ResumeCommand&) const { return "play"; }
    const char* operator()(const PauseCommand&) const { return "pause"; }
    const char* operator()(const StopCommand&) const { return "play"; }
    const char* operator()(const SeekCommand&) const { return "seek"; }
    const char* operator()(const VolumeCommand&) const { return "volume"; }
  };
  return std::visit(Kind{}, command);
}

}  // namespace

boost::asio::awaitable<CastOutcome> send_device_command(CastDevice device, DeviceCommand command) {
  const auto send = renderer_driver(device.protocol).command;
  // Made before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  auto op = send(std::move(device), std::move(command));
  co_return co_await std::move(op);
}

boost::asio::awaitable<CastOutcome> RendererCommander::send(CastDevice device, DeviceCommand command) {
  const char* kind = command_kind(command);
  // Copied into locals first: g++ 12 lets a lambda's init-capture of a coroutine's
  // parameter read the caller's argument instead of the frame's copy.
  CastDevice gate_key = device;
  CastDevice target = std::move(device);
  DeviceCommand what = std::move(command);
  auto request = [target = std::move(target), what = std::move(what)]() mutable {
    return send_device_command(std::move(target), std::move(what));
  };
  auto op = device_gate().run<void>(std::move(gate_key), kind, std::move(request));
  co_return co_await std::move(op);
}

std::shared_ptr<DeviceCommander> default_device_commander() {
  static auto* commander = new std::shared_ptr<DeviceCommander>(std::make_shared<RendererCommander>());
  return *commander;
}

}  // namespace vm
