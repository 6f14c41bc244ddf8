/*
 * Turns what happens to a cast session into its outward forms: events on the bus, a progress row
 * in the catalog, a JSON body and the errors callers see. The functions hold no state and don't
 * call for an order among themselves.
 */
#include "cast/session_records.h"

#include <cstdio>
#include <mutex>

#include "core/text.h"
#include "global_state/sse_event.h"
#include "library/catalog.h"

namespace vm {

void publish_cast_state(const SseBus& bus, const CastState& state) { sse_publish(bus, SseEvent{SseCast{state}}); }

namespace {
// Enough for any real screen name; the line must stay one short line on a phone.
constexpr size_t kErrorNameChars = 120;
}  // namespace

// A name that is empty after cleaning would leave the sentence without a subject, so "That TV"
// stands in for it.
std::string cast_load_failed_text(std::string_view device_name) {
  std::string name = clean_lan_name(device_name, kErrorNameChars);
  if (name.empty()) name = "That TV";
  return name + " could not play this title";
}

void publish_cast_load_failed(const SseBus& bus, const CastState& state, std::string_view device_name) {
  sse_publish(bus, SseEvent{SseCast{state, cast_load_failed_text(device_name)}});
}

void save_cast_progress(const DbHandle& db, int64_t movie_id, int64_t episode, double position_secs) {
  const Status written =
      with_catalog(db, [&](db::Connection& c) { return upsert_progress(c, movie_id, episode, position_secs); });
  // The error ends here as a log line, so a failed write does not interrupt the caller's session
  // handling.
  if (!written) std::fprintf(stderr, "cast progress write failed: %s\n", written.error().chain().c_str());
}

std::string write_cast_state(const CastState& state) { return cast_state_json(state); }

CastError cast_error_from_hls(const HlsError& error) {
  switch (error.kind) {
    case HlsError::Kind::Busy: return CastError::busy();
    case HlsError::Kind::NotStreamable: return CastError::not_streamable();
    case HlsError::Kind::TranscodeDisabled:
      return CastError::unsupported("Hardware-accelerated transcoding is off — turn it on in the app, then cast");
    case HlsError::Kind::Spawn: return CastError::protocol("spawn ffmpeg: " + error.message);
    case HlsError::Kind::Timeout: return CastError::timeout();
  }
  // Every named kind has returned above; only a value outside the enum gets here, and it is
  // reported like a spawn failure.
  return CastError::protocol("spawn ffmpeg: " + error.message);
}

}  // namespace vm
