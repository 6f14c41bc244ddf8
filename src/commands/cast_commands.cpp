#include "commands/handlers.h"

namespace vm::commands::handlers {

// The cast hub's operations (discover, select, play, control) come with the casting
// code; until then these commands decode exactly as they will and refuse plainly.

namespace {

Rejection casting_unavailable() {
  return Rejection::cast(CastError::unsupported("casting is not available in this build"));
}

}  // namespace

Task discover_devices(CallInput& in) {
  VM_CO_TRY([[maybe_unused]] auto hub, in.hub());
  co_return fail(Rejection::text("device discovery is not available in this build"));
}

Outcome select_device(CallInput& in) {
  VM_TRY([[maybe_unused]] auto hub, in.hub());
  VM_TRY([[maybe_unused]] auto bus, in.bus());
  VM_TRY([[maybe_unused]] std::string device_id, in.text("deviceId"));
  return fail(casting_unavailable());
}

Task cast_play(CallInput& in) {
  VM_CO_TRY([[maybe_unused]] auto hub, in.hub());
  VM_CO_TRY([[maybe_unused]] auto db, in.db());
  VM_CO_TRY([[maybe_unused]] auto control, in.control());
  VM_CO_TRY([[maybe_unused]] auto bus, in.bus());
  VM_CO_TRY([[maybe_unused]] std::string device_id, in.text("deviceId"));
  VM_CO_TRY([[maybe_unused]] int64_t movie_id, in.integer("movieId"));
  VM_CO_TRY([[maybe_unused]] auto episode, in.optional_integer("episode"));
  co_return fail(casting_unavailable());
}

namespace {

// The records and the device id shared by the four control commands.
Outcome control_inputs(CallInput& in) {
  VM_TRY([[maybe_unused]] auto hub, in.hub());
  VM_TRY([[maybe_unused]] auto db, in.db());
  VM_TRY([[maybe_unused]] auto bus, in.bus());
  VM_TRY(std::string device_id, in.text("deviceId"));
  return device_id;
}

}  // namespace

Task cast_pause(CallInput& in) {
  VM_CO_TRY([[maybe_unused]] std::string device_id, control_inputs(in));
  co_return fail(casting_unavailable());
}

Task cast_stop(CallInput& in) {
  VM_CO_TRY([[maybe_unused]] std::string device_id, control_inputs(in));
  co_return fail(casting_unavailable());
}

Task cast_seek(CallInput& in) {
  VM_CO_TRY([[maybe_unused]] std::string device_id, control_inputs(in));
  VM_CO_TRY([[maybe_unused]] double position, in.number("positionSecs"));
  co_return fail(casting_unavailable());
}

Task cast_volume(CallInput& in) {
  VM_CO_TRY([[maybe_unused]] std::string device_id, control_inputs(in));
  VM_CO_TRY([[maybe_unused]] double level, in.number("level"));
  co_return fail(casting_unavailable());
}

}  // namespace vm::commands::handlers
