/*
 * Turns an event into one JSON object and hands the text to the bus. The helpers write members
 * into an object that the caller has already opened, so a refresh has the same members on its own
 * and inside an event.
 */
#include "global_state/sse_event.h"

#include "core/json_writer.h"

namespace vm {

namespace {

void write_ids(json::Writer& w, const char* key, const std::vector<int64_t>& ids) {
  w.key(key).begin_array();
  for (int64_t id : ids) w.value(id);
  w.end_array();
}

void write_texts(json::Writer& w, const char* key, const std::vector<std::string>& texts) {
  w.key(key).begin_array();
  for (const auto& t : texts) w.value(t);
  w.end_array();
}

void write_summary_members(json::Writer& w, const RefreshSummary& s) {
  write_ids(w, "added", s.added);
  write_ids(w, "removed", s.removed);
  write_ids(w, "updated", s.updated);
  if (s.not_answering != 0) {
    w.member("notAnswering", s.not_answering);
    write_texts(w, "notAnsweringPlaces", s.not_answering_places);
  }
  if (!s.away.empty()) write_texts(w, "away", s.away);
}

}  // namespace

std::string refresh_summary_json(const RefreshSummary& s) {
  json::Writer w;
  w.begin_object();
  write_summary_members(w, s);
  w.end_object();
  return w.take();
}

std::string serialize_sse_event(const SseEvent& event) {
  json::Writer w(128);
  w.begin_object();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SseCast>) {
          w.member("type", "cast");
          write_cast_state_members(w, e.state);
          if (e.error) w.member("error", *e.error);
        } else if constexpr (std::is_same_v<T, SseRefresh>) {
          w.member("type", "refresh");
          write_summary_members(w, e.summary);
        } else {
          // A resync goes out as an ordinary "cast" with two more members, so a reader tells it
          // apart by "resync" and not by the type.
          w.member("type", "cast");
          write_cast_state_members(w, e.snapshot);
          w.member("resync", e.resync).member("dropped", e.dropped);
        }
      },
      event);
  w.end_object();
  return w.take();
}

void sse_publish(const SseBus& bus, const SseEvent& event) {
  // The last receiver may still leave after this check; send then drops the text itself.
  if (bus.receiver_count() == 0) return;  // nobody listens: skip the serialization
  bus.send(serialize_sse_event(event));
}

}  // namespace vm
