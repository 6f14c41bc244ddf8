#include "cast/device_command.h"

#include <variant>

#include "cast/address.h"
#include "cast/airplay.h"
#include "cast/chromecast.h"
#include "cast/device_gate.h"
#include "cast/dlna/control.h"

namespace vm {

namespace {

boost::asio::awaitable<CastOutcome> chromecast_command(CastDevice device, DeviceCommand command) {
  auto addr = parse_device_addr(device);
  if (!addr) co_return fail(std::move(addr).error());
  std::string host = addr->host;
  const uint16_t port = addr->port;
  if (auto* load = std::get_if<LoadCommand>(&command))  // a Chromecast load sends no title
    co_return co_await chromecast_load(std::move(host), port, std::move(load->url));
  if (std::holds_alternative<PauseCommand>(command)) co_return co_await chromecast_pause(std::move(host), port);
  if (std::holds_alternative<StopCommand>(command)) co_return co_await chromecast_stop(std::move(host), port);
  if (auto* seek = std::get_if<SeekCommand>(&command))
    co_return co_await chromecast_seek(std::move(host), port, seek->seconds);
  co_return co_await chromecast_set_volume(std::move(host), port, std::get<VolumeCommand>(command).level);
}

// The gate's key: one request of each kind per device in flight.
const char* command_kind(const DeviceCommand& command) {
  struct Kind {
    const char* operator()(const LoadCommand&) const { return "load"; }
    const char* operator()(const PauseCommand&) const { return "pause"; }
    const char* operator()(const StopCommand&) const { return "stop"; }
    const char* operator()(const SeekCommand&) const { return "seek"; }
    const char* operator()(const VolumeCommand&) const { return "volume"; }
  };
  return std::visit(Kind{}, command);
}

}  // namespace

boost::asio::awaitable<CastOutcome> send_device_command(CastDevice device, DeviceCommand command) {
  switch (device.protocol) {
    case CastProtocol::Dlna: co_return co_await dlna_command(std::move(device), std::move(command));
    case CastProtocol::Chromecast: co_return co_await chromecast_command(std::move(device), std::move(command));
    case CastProtocol::Airplay: co_return co_await airplay_command(std::move(device), std::move(command));
  }
  co_return fail(CastError::protocol("unknown renderer protocol"));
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
