#include "media/hls_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "core/subprocess.h"
#include "core/text.h"
#include "media/probe.h"

namespace vm {

namespace {

bool is_flag_column(std::string_view w) {
  if (w.size() < 3) return false;
  for (char c : w)
    if (std::string_view("VASFXBD.").find(c) == std::string_view::npos) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

EncoderSet parse_encoder_list(std::string_view output) {
  EncoderSet set;
  std::string text = lossy_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string_view words[2];
    int found = 0;
    size_t i = 0;
    while (found < 2 && i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      if (i > start) words[found++] = line.substr(start, i - start);
    }
    if (found == 2 && is_flag_column(words[0])) set.emplace(words[1]);
  }
  return set;
}

EncoderSet probe_encoders(const std::string& ffmpeg) {
  RunOptions options;
  options.timeout = std::chrono::seconds(30);
  options.separate_stderr = true;
  auto run = run_process({ffmpeg, "-hide_banner", "-encoders"}, options);
  if (!run) return {};
  return parse_encoder_list(run->output);
}

std::string choose_encoder(const EncoderSet& encoders, bool node_opens) {
  if (encoders.contains("h264_vaapi") && node_opens) return "h264_vaapi";
  if (encoders.contains("libopenh264")) return "libopenh264";
  return "libx264";
}

bool render_node_opens(const std::string& node) {
  int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

EncoderArgs encoder_args(const std::string& encoder, const std::string& render_node, const SourceVideo& source) {
  if (encoder == "h264_vaapi")
    return {{"-vaapi_device", render_node}, {"-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi", "-b:v", "6M"}};
  if (encoder == "libx264") {
    // Frames are dropped before they are scaled, which then costs half as much.
    std::string filters;
    if (source.frame_rate && *source.frame_rate > kSoftwareMaxFps)
      filters = "fps=" + to_text(static_cast<int64_t>(kSoftwareMaxFps)) + ",";
    // 4:2:0 needs even sizes, which x264 refuses to make up: the height is at most
    // kSoftwareMaxLines and even, and -2 keeps the aspect ratio with an even width. Sizes
    // are those of the decoded frames (a rotated phone video is tall), and a scale to
    // the same size passes frames through.
    filters += "scale=w=-2:h='min(" + to_text(kSoftwareMaxLines) + ",trunc(ih/2)*2)'";
    // x264's own key frames at scene cuts would cut segments short: after the short
    // first segment, ffmpeg cuts at any key frame.
    return {{},
            {"-vf", filters, "-c:v", "libx264", "-preset", kX264Preset, "-sc_threshold", "0", "-pix_fmt", "yuv420p",
             "-b:v", "4M"}};
  }
  return {{}, {"-c:v", encoder, "-b:v", "4M"}};
}

std::vector<std::string> hls_ffmpeg_args(const HlsCommand& cmd) {
  std::vector<std::string> a{cmd.ffmpeg, "-y"};
  EncoderArgs enc;
  if (cmd.transcode) {
    // Each log line tagged with its level: a failed transcode is told by its last error
    // line, not by the encoder's settings that follow it (hls_files.h).
    a.insert(a.end(), {"-loglevel", "level+info"});
    enc = encoder_args(cmd.encoder, cmd.render_node, cmd.source_video);
  }
  a.insert(a.end(), enc.input.begin(), enc.input.end());
  // Some containers carry no timestamps; the HLS muxer needs them.
  a.insert(a.end(), {"-fflags", "+genpts"});
  if (std::isfinite(cmd.start_secs) && cmd.start_secs > 0) a.insert(a.end(), {"-ss", to_fixed(cmd.start_secs, 3)});
  a.insert(a.end(), {"-i", path_arg(cmd.source)});
  // ffmpeg maps subtitle streams by default, and the HLS muxer refuses them: map exactly
  // the streams the playability decision looked at. Either may be missing (an audio-only
  // title); the video options then apply to no stream and ffmpeg leaves them unused.
  a.insert(a.end(), {"-map", "0:v:0?", "-map", "0:a:0?"});
  if (cmd.transcode) {
    a.insert(a.end(), enc.output.begin(), enc.output.end());
    // Key frames at 0, at the end of the short first segment, then a segment apart, and
    // no others: past its first segment ffmpeg cuts at every key frame, and encoders
    // place their own every 12 to 250 frames.
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "160k", "-g", to_text(kHlsGopFrames), "-force_key_frames",
                       "expr:gte(t,n_forced*" + to_text(kHlsSegmentSecs) + "-" +
                           to_text(kHlsSegmentSecs - kHlsFirstSegmentSecs) + ")"});
  } else {
    a.insert(a.end(), {"-c", "copy"});
    if (cmd.adts_audio) a.insert(a.end(), {"-bsf:a", "aac_adtstoasc"});
  }
  a.insert(a.end(), {"-f", "hls", "-hls_time", to_text(kHlsSegmentSecs)});
  if (cmd.transcode) a.insert(a.end(), {"-hls_init_time", to_text(kHlsFirstSegmentSecs)});
  a.insert(a.end(), {"-hls_segment_type", "fmp4",
                     "-hls_fmp4_init_filename", "init.mp4", "-hls_playlist_type", "event", "-hls_flags",
                     "independent_segments", "-hls_segment_filename", path_arg(cmd.dir + "/seg_%05d.m4s"),
                     path_arg(cmd.dir + "/" + std::string(kHlsPlaylistName))});
  return a;
}

bool is_mpegts_source(const std::string& path) {
  auto ext = container_of(path);
  return ext && (*ext == "ts" || *ext == "m2ts" || *ext == "mts" || *ext == "m2t");
}

}  // namespace vm
