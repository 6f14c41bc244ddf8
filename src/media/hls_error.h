// The error of an HLS session start and of the playability-to-mode decision.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vm {

struct HlsError {
  enum class Kind { Busy, NotStreamable, TranscodeDisabled, Spawn, Timeout };
  Kind kind = Kind::Spawn;
  std::string message;  // Spawn only

  static HlsError busy() { return {Kind::Busy, {}}; }
  static HlsError not_streamable() { return {Kind::NotStreamable, {}}; }
  static HlsError transcode_disabled() { return {Kind::TranscodeDisabled, {}}; }
  static HlsError spawn(std::string m) { return {Kind::Spawn, std::move(m)}; }
  static HlsError timeout() { return {Kind::Timeout, {}}; }

  const char* kind_name() const;  // "busy", "notStreamable", "transcodeDisabled", "spawn", "timeout"
  std::string text() const;       // display text; the message itself for Spawn
  int http_status() const;        // 503, 400, 409, 500, 500
  // {"kind":"…"} with "message" after it for Spawn.
  std::string json() const;
  bool operator==(const HlsError&) const = default;
};

// "remux" -> false whatever the switch; "transcode" -> true when allowed, else
// TranscodeDisabled; any other text -> NotStreamable.
Result<bool, HlsError> parse_stream_mode(std::string_view playability, bool transcode_allowed);

}  // namespace vm
