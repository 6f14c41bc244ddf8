// The ffmpeg command line of an HLS session and the choice of its H.264 encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

using EncoderSet = std::set<std::string, std::less<>>;

inline constexpr const char* kVaapiRenderNode = "/dev/dri/renderD128";

// The playlist ffmpeg writes in a session directory, and the last segment of every
// stream address.
inline constexpr std::string_view kHlsPlaylistName = "master.m3u8";
// Seconds a segment holds: ffmpeg's segment length, and where a transcode forces key
// frames so that each segment starts with one.
inline constexpr int kHlsSegmentSecs = 4;
// A transcode's first segment is this short, so that its first playlist needs a quarter
// of a whole segment's work: what decides whether a slow computer starts within the wait.
// A remux keeps whole first segments: it copies, so its first playlist comes at once, and
// ffmpeg cuts every segment of an open-ended playlist at this length when set.
inline constexpr int kHlsFirstSegmentSecs = 1;
// A transcode's key-frame interval limit in frames, beyond any segment's frames (4 s at
// 240 frames a second): only the forced key frames start segments.
inline constexpr int kHlsGopFrames = 1000;

// The encoder names of `ffmpeg -hide_banner -encoders`: the second word of every line
// whose first word is a flag column (3+ characters of "VASFXBD.").
EncoderSet parse_encoder_list(std::string_view output);
// Runs the listing; an ffmpeg that cannot run gives an empty set.
EncoderSet probe_encoders(const std::string& ffmpeg);

// Debian's ffmpeg lists h264_vaapi whether or not a GPU is usable, so VAAPI needs the
// render node to open as well; the software encoder is libopenh264 when listed, else
// libx264.
std::string choose_encoder(const EncoderSet& encoders, bool render_node_opens);
// Whether the render node can be opened for reading and writing.
bool render_node_opens(const std::string& node);

// Phones and televisions play 1080p, and x264 at full 2160p size needs several times the
// playlist wait for one segment on two cores: a software transcode of a taller source is
// scaled down to this many lines.
inline constexpr int64_t kSoftwareMaxLines = 1080;
// Phones shoot 60 frames a second; x264 at that rate costs twice the work of a film for
// each segment, so a faster source is converted at this rate.
inline constexpr double kSoftwareMaxFps = 30;
// The x264 preset for every size: the first segment within the playlist wait when a busy
// two-core computer leaves ffmpeg one CPU's time (media_bench measures it).
inline constexpr const char* kX264Preset = "superfast";

// What the probe read of a source's first video stream; what is unknown leaves the
// output as ffmpeg makes it.
struct SourceVideo {
  std::optional<double> frame_rate;
};

struct EncoderArgs {
  std::vector<std::string> input;   // before the input
  std::vector<std::string> output;  // after the stream mapping
};
// libx264's output is at most kSoftwareMaxLines tall with even sizes, and at most
// kSoftwareMaxFps when the source is known to be faster; VAAPI and libopenh264 keep
// their arguments.
EncoderArgs encoder_args(const std::string& encoder, const std::string& render_node = kVaapiRenderNode,
                         const SourceVideo& source = {});

struct HlsCommand {
  std::string ffmpeg;
  std::string source;
  std::string dir;  // the session directory as built
  double start_secs = 0;
  bool transcode = false;
  std::string encoder;       // transcode only
  std::string render_node = kVaapiRenderNode;
  bool adts_audio = false;   // remux of ADTS AAC (MPEG-TS sources): needs aac_adtstoasc
  SourceVideo source_video;  // transcode with libx264 only
};
// The whole argument vector, program first.
std::vector<std::string> hls_ffmpeg_args(const HlsCommand& cmd);

// MPEG-TS family extensions, whose AAC audio is ADTS framed.
bool is_mpegts_source(const std::string& path);

}  // namespace vm
