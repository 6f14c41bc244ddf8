/*
 * Turns an HLS start error into its name, display text, HTTP status and JSON, and maps a
 * playability word to a stream mode. The switches have no default label, so a compiler can warn
 * when a new Kind is left out; the returns after them serve values outside the enum.
 */
#include "media/hls_error.h"

#include "core/json_writer.h"

namespace vm {

const char* HlsError::kind_name() const {
  switch (kind) {
    case Kind::Busy: return "busy";
    case Kind::NotStreamable: return "notStreamable";
    case Kind::TranscodeDisabled: return "transcodeDisabled";
    case Kind::Spawn: return "spawn";
    case Kind::Timeout: return "timeout";
  }
  return "spawn";
}

std::string HlsError::text() const {
  switch (kind) {
    case Kind::Busy: return "too many HLS sessions are running";
    case Kind::NotStreamable: return "this file plays directly and needs no HLS stream";
    case Kind::TranscodeDisabled: return "transcoding is turned off";
    case Kind::Spawn: return message;
    case Kind::Timeout: return "ffmpeg produced no HLS playlist in time";
  }
  return message;
}

int HlsError::http_status() const {
  switch (kind) {
    case Kind::Busy: return 503;
    case Kind::NotStreamable: return 400;
    case Kind::TranscodeDisabled: return 409;
    case Kind::Spawn:
    case Kind::Timeout: return 500;
  }
  return 500;
}

std::string HlsError::json() const {
  json::Writer w;
  w.begin_object().member("kind", kind_name());
  if (kind == Kind::Spawn) w.member("message", message);
  w.end_object();
  return w.take();
}

// A result holding false is a success that means remux: test the Result for an error first, then
// read its value. With transcoding off, "remux" still gives false, while "transcode" gives an
// error.
Result<bool, HlsError> parse_stream_mode(std::string_view playability, bool transcode_allowed) {
  if (playability == "remux") return false;
  if (playability == "transcode") {
    if (!transcode_allowed) return fail(HlsError::transcode_disabled());
    return true;
  }
  return fail(HlsError::not_streamable());
}

}  // namespace vm
