#include "commands/handlers.h"

namespace vm::commands::handlers {

// Placeholders until the media operations are in this build: they decode
// their inputs as the real commands will and refuse plainly.

namespace {
Rejection unavailable(const CallInput& in) {
  return Rejection::text("command " + std::string(in.command()) + " is not available in this build yet");
}
}  // namespace

Outcome playability(CallInput& in) {
  VM_TRY([[maybe_unused]] auto db, in.db());
  VM_TRY([[maybe_unused]] int64_t movie_id, in.integer("movieId"));
  VM_TRY([[maybe_unused]] auto episode, in.optional_integer("episode"));
  return fail(unavailable(in));
}

}  // namespace vm::commands::handlers
