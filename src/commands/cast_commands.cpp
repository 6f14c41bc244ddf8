/*
 * Answers the page's cast commands: each handler takes its records and arguments from the call
 * input, runs one discovery or hub operation, and returns JSON text or a rejection. select_device
 * gets its result directly, while the others are coroutines that await theirs. Inputs are read one
 * after another and the first failure ends the call, so the order of the reads decides which
 * rejection the page sees.
 */
#include "cast/discovery.h"
#include "cast/hub.h"
#include "commands/handlers.h"
#include "core/json_writer.h"
#include "global_state/lan_address.h"

namespace vm::commands::handlers {

namespace {

// A failure goes out as the CastError object, not as a text, so the page can tell it from an
// argument error.
Outcome cast_answer(const Result<CastState, CastError>& outcome) {
  if (!outcome) return fail(Rejection::cast(outcome.error()));
  return cast_state_json(*outcome);
}

}  // namespace

Task discover_devices(CallInput& in) {
  VM_CO_TRY(CastHubHandle hub, in.hub());
  // The awaitable is made before the co_await: g++ 12 destroys temporaries of a
  // co_await expression twice.
  auto op = discover(*hub, DiscoveryOptions{kDiscoveryWindow});
  std::vector<CastDevice> devices = co_await std::move(op);
  json::Writer w(128);
  w.begin_array();
  // Each device is already JSON text and goes in unquoted; when none is found the answer is an
  // empty array.
  for (const auto& d : devices) w.raw(cast_device_json(d));
  w.end_array();
  co_return w.take();
}

Outcome select_device(CallInput& in) {
  VM_TRY(CastHubHandle hub, in.hub());
  VM_TRY(SseBus bus, in.bus());
  VM_TRY(std::string device_id, in.text("deviceId"));
  return cast_answer(hub->select(bus, device_id));
}

Task cast_play(CallInput& in) {
  VM_CO_TRY(CastHubHandle hub, in.hub());
  VM_CO_TRY(DbHandle db, in.db());
  VM_CO_TRY(ServerControlHandle control, in.control());
  VM_CO_TRY(SseBus bus, in.bus());
  VM_CO_TRY(std::string device_id, in.text("deviceId"));
  VM_CO_TRY(int64_t movie_id, in.integer("movieId"));
  // Absent or null, the episode reaches play as 0.
  VM_CO_TRY(std::optional<int64_t> episode, in.optional_integer("episode"));
  auto server = lan_server_info(*control);
  // Checked after the arguments, so a malformed call gets its argument error even while the server
  // is down.
  if (!server) co_return fail(Rejection::cast(CastError::server_not_running()));
  std::optional<SocketAddrV4> address = server->first;
  // Kept in a local of the coroutine, so the string outlasts the wait for play.
  std::string media_capability = std::move(server->second.media_capability);
  // The awaitable is made before the co_await: g++ 12 destroys temporaries of a
  // co_await expression twice.
  auto op = hub->play(db, bus, device_id, movie_id, episode.value_or(0), address, media_capability);
  co_return cast_answer(co_await std::move(op));
}

namespace {

// The records and the device id shared by the four control commands.
struct ControlInputs {
  CastHubHandle hub;
  DbHandle db;
  SseBus bus;
  std::string device_id;
};

// Reads the records before the device id, so a missing record is reported ahead of a bad argument.
Decoded<ControlInputs> control_inputs(CallInput& in) {
  VM_TRY(CastHubHandle hub, in.hub());
  VM_TRY(DbHandle db, in.db());
  VM_TRY(SseBus bus, in.bus());
  VM_TRY(std::string device_id, in.text("deviceId"));
  return ControlInputs{std::move(hub), std::move(db), std::move(bus), std::move(device_id)};
}

// The body the four control commands share: the records stay referenced until the
// hub's operation has ended.
Task ipc_cast_control(ControlInputs inputs, CastControl request) {
  // The inputs are a by-value parameter, so they live in this coroutine's own frame until the
  // await is over, whatever the caller does with its copy.
  auto op = inputs.hub->control(inputs.db, inputs.bus, inputs.device_id, request);
  co_return cast_answer(co_await std::move(op));
}

}  // namespace

Task cast_pause(CallInput& in) {
  VM_CO_TRY(ControlInputs inputs, control_inputs(in));
  // Pause and stop fill the number with 0.0; it carries a value only for seek and volume.
  auto op = ipc_cast_control(std::move(inputs), CastControl{CastControl::Kind::Pause, 0.0});
  co_return co_await std::move(op);
}

Task cast_stop(CallInput& in) {
  VM_CO_TRY(ControlInputs inputs, control_inputs(in));
  auto op = ipc_cast_control(std::move(inputs), CastControl{CastControl::Kind::Stop, 0.0});
  co_return co_await std::move(op);
}

Task cast_seek(CallInput& in) {
  VM_CO_TRY(ControlInputs inputs, control_inputs(in));
  // Read after the shared inputs: a call lacking both deviceId and positionSecs is rejected for
  // deviceId.
  VM_CO_TRY(double position, in.number("positionSecs"));
  auto op = ipc_cast_control(std::move(inputs), CastControl{CastControl::Kind::Seek, position});
  co_return co_await std::move(op);
}

Task cast_volume(CallInput& in) {
  VM_CO_TRY(ControlInputs inputs, control_inputs(in));
  // The level goes to the hub as the page sent it, with no scaling here.
  VM_CO_TRY(double level, in.number("level"));
  auto op = ipc_cast_control(std::move(inputs), CastControl{CastControl::Kind::Volume, level});
  co_return co_await std::move(op);
}

}  // namespace vm::commands::handlers
