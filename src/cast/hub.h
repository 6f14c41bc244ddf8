// The cast hub's operations (CastHub::select, play and control are declared with the
// hub's records) and the steps they share.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cast/device_command.h"
#include "global_state/cast_records.h"
#include "media/hls_sessions.h"

namespace vm {

// The product's name, the session title of a movie without one.
inline constexpr const char* kUntitledCastTitle = "Velmarin";

// The commander the hub's operations use: its own, else the process's default.
std::shared_ptr<DeviceCommander> hub_commander(const CastHub& hub);

// Stop on the renderer.
boost::asio::awaitable<CastOutcome> stop_device(DeviceCommander& commander, CastDevice device);

// Starts (or reuses) the HLS session of a Chromecast cast from the beginning of the
// file with the ffmpeg that ffmpeg_path() finds. Blocks: run it on the blocking pool.
Result<HlsStart, HlsError> start_cast_hls(const std::string& file_path, int64_t movie_id, bool transcode);

}  // namespace vm
