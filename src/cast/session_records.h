// Small shared steps of the cast operations: publishing the session, saving the resume
// position, the session's HTTP body and the mapping of an HLS start error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "global_state/cast_records.h"
#include "global_state/db.h"
#include "global_state/sse_bus.h"
#include "media/hls_error.h"

namespace vm {

// A command's result towards the hub: nothing, or the renderer's CastError.
using CastOutcome = Result<void, CastError>;

// Sends the state as a "cast" event; never fails (no subscriber: dropped by the bus).
void publish_cast_state(const SseBus& bus, const CastState& state);
// The same for the state that ends a session whose renderer could not play its title:
// the event carries `error`, "{device} could not play this title" (the name made valid
// UTF-8 and bounded).
void publish_cast_load_failed(const SseBus& bus, const CastState& state, std::string_view device_name);
std::string cast_load_failed_text(std::string_view device_name);

// Writes the resume position under the catalog lock. Never fails its caller: an error
// becomes the line "cast progress write failed: {}" on standard error.
void save_cast_progress(const DbHandle& db, int64_t movie_id, int64_t episode, double position_secs);

// The body of a cast route's answer: the session's JSON object (application/json).
std::string write_cast_state(const CastState& state);

// Busy -> Busy, NotStreamable -> NotStreamable, TranscodeDisabled -> Unsupported with
// the advice text, Spawn -> Protocol "spawn ffmpeg: {}", Timeout -> Timeout.
CastError cast_error_from_hls(const HlsError& error);

}  // namespace vm
