// ffprobe's view of one media file and the direct / remux / transcode decision on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vm {

enum class Playability { Direct, Remux, Transcode };
// "direct", "remux", "transcode": what the catalog stores and every caller receives.
const char* playability_text(Playability p);

struct ProbeInfo {
  std::optional<double> duration;  // seconds, only when ffprobe reported more than 0
  std::optional<int64_t> width;    // first video stream
  std::optional<int64_t> height;
  std::optional<std::string> container;  // the file name's extension, lower case
  std::optional<std::string> video_codec;  // first video stream, lower case
  std::optional<std::string> audio_codec;  // first audio stream, lower case
  bool operator==(const ProbeInfo&) const = default;
};

// ffprobe gets no unbounded wait: a file on a hung network mount must not hold a
// worker forever.
inline constexpr std::chrono::seconds kProbeTimeout{60};

// Runs `ffprobe -v error -print_format json -show_format -show_streams FILE`.
// Fails with "spawn ffprobe for {file}" (cause: the system error), "ffprobe failed for
// {file}: {stderr}" on a non-zero exit, a signal or the deadline, and "parse ffprobe json"
// (cause: the reader's error) for a report of the wrong form.
Result<ProbeInfo> probe_media(const std::string& ffprobe, const std::string& file);

// Where a stream copy of `file` from `start_secs` begins, on the file's own timeline: the
// video key frame at or before the start (a remux cannot cut between key frames). None
// when ffprobe cannot tell (no video, an unreadable file).
std::optional<double> keyframe_at_or_before(const std::string& ffprobe, const std::string& file, double start_secs);

// Reads ffprobe's JSON report (everything but `container`). A member of the wrong JSON
// type fails the whole report; unknown members are ignored.
Result<ProbeInfo> parse_probe_report(std::string_view json_text);

// The file name's extension lower-cased (file_extension_lower); none also for one that
// is not valid UTF-8.
std::optional<std::string> container_of(const std::string& path);

// Video h264/vp9/av1 and audio absent or aac/opus/mp3/vorbis: Direct in mp4/m4v/mov/webm,
// else Remux; anything else Transcode.
Playability classify_playability(const ProbeInfo& info);

}  // namespace vm
