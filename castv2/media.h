// The media channel: LOAD, GET_STATUS, SEEK, PAUSE and STOP sent to a launched
// application's transport id, and the replies that answer them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "castv2/connection.h"
#include "castv2/media_status.h"
#include "castv2/receiver.h"

namespace vm::castv2 {

struct MediaStatusReply {
  uint32_t request_id = 0;  // 0 when the reply has none
  std::vector<MediaStatusEntry> entries;
};
struct LoadCancelledReply { uint32_t request_id = 0; };
struct LoadFailedReply { uint32_t request_id = 0; };
struct InvalidPlayerStateReply { uint32_t request_id = 0; };

using MediaReply = std::variant<MediaStatusReply, LoadCancelledReply, LoadFailedReply, InvalidPlayerStateReply,
                                InvalidRequestReply, NotImplementedReply>;

std::string media_get_status_json(uint32_t request_id, std::optional<int32_t> media_session_id);
std::string load_json(uint32_t request_id, std::string_view session_id, std::string_view url,
                      float current_time = 0.0f);
// `position` is already the 32-bit value that is sent.
std::string seek_json(uint32_t request_id, int32_t media_session_id, float position);
// `type` is "PAUSE", "PLAY" or "STOP".
std::string playback_json(uint32_t request_id, int32_t media_session_id, std::string_view type);

// Fails with Internal "Binary payload is not supported!", Json for a syntax or record
// error, or the first conversion error of a MEDIA_STATUS entry.
CastResult<MediaReply> parse_media_reply(const ChannelMessage& message);

// All entries of the status that carries the request's id. INVALID_REQUEST fails with
// Internal "Invalid request ({reason or Unknown}).".
CastResult<std::vector<MediaStatusEntry>> media_get_status(CastConnection& c, const std::string& destination,
                                                           std::optional<int32_t> media_session_id);
// Loads `url` as buffered "video/mp4", autoplaying from `current_time` (sent as the
// nearest 32-bit float). Accepts the status that
// carries the request's id or lists media with `url` as its content id; LOAD_CANCELLED,
// LOAD_FAILED, INVALID_PLAYER_STATE and INVALID_REQUEST fail with Internal.
CastResult<MediaStatusReply> load_media(CastConnection& c, const std::string& destination,
                                        const std::string& session_id, const std::string& url,
                                        double current_time = 0.0);
// The position goes out as the nearest 32-bit float, unbounded.
CastResult<MediaStatusEntry> seek_media(CastConnection& c, const std::string& destination, int32_t media_session_id,
                                        double position);
CastResult<MediaStatusEntry> play_media(CastConnection& c, const std::string& destination, int32_t media_session_id);
CastResult<MediaStatusEntry> pause_media(CastConnection& c, const std::string& destination, int32_t media_session_id);
CastResult<MediaStatusEntry> stop_media(CastConnection& c, const std::string& destination, int32_t media_session_id);
// The entry for `media_session_id` of the status that carries `request_id`; a status
// without it is declined. INVALID_PLAYER_STATE and INVALID_REQUEST fail with Internal.
CastResult<MediaStatusEntry> await_media_status_entry(CastConnection& c, uint32_t request_id,
                                                      int32_t media_session_id);

}  // namespace vm::castv2
