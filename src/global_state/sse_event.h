// The event-stream message and its one text form; publishing onto the bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "global_state/cast_records.h"
#include "global_state/sse_bus.h"

namespace vm {

// What a library refresh changed (movie ids).
struct RefreshSummary {
  std::vector<int64_t> added;
  std::vector<int64_t> removed;
  std::vector<int64_t> updated;
  // Places whose folder did not answer in time, or whose walk stopped moving: kept as
  // they were.
  uint64_t not_answering = 0;
  std::vector<std::string> not_answering_places;  // their paths
  // Mounts of their own (a place's folder or one below it) that listed nothing while titles
  // lie below them: kept as a disk or share not there yet. Full paths.
  std::vector<std::string> away;
  bool operator==(const RefreshSummary&) const = default;
};
// {"added":[…],"removed":[…],"updated":[…]}, then "notAnswering" with
// "notAnsweringPlaces" when it is not 0 and "away" when it is not empty, so that every
// other summary keeps its text.
std::string refresh_summary_json(const RefreshSummary& s);

struct SseCast {
  CastState state;
  // Only on the state that ends a session its renderer could not play: the text the
  // pages show. Absent on every other state, whose text stays as it was.
  std::optional<std::string> error;
};
struct SseRefresh {
  RefreshSummary summary;
};
struct SseResync {
  CastState snapshot;
  bool resync = true;
  uint64_t dropped = 0;
};
using SseEvent = std::variant<SseCast, SseRefresh, SseResync>;

// Compact JSON, "type" first; the writer has no failing case for these members.
std::string serialize_sse_event(const SseEvent& event);
// Serializes once and sends to every open stream; never fails towards the caller.
void sse_publish(const SseBus& bus, const SseEvent& event);

}  // namespace vm
