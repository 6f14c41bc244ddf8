/*
 * Turns one ffprobe run into a ProbeInfo and judges from it how the file can be played.
 * probe_media runs the tool, parse_probe_report parses its JSON and hands the tree to read_report,
 * and container_of then adds what only the file name tells. classify_playability works on that
 * result alone and starts no process. keyframe_at_or_before is a separate ffprobe run with
 * line-based output; it answers none for every failure, where probe_media returns an error text.
 */
#include "media/probe.h"

#include <cmath>
#include <vector>

#include "core/file_name.h"
#include "core/json_read.h"
#include "core/subprocess.h"
#include "core/text.h"

namespace vm {

const char* playability_text(Playability p) {
  switch (p) {
    case Playability::Direct: return "direct";
    case Playability::Remux: return "remux";
    case Playability::Transcode: return "transcode";
  }
  // Reached only by a value outside the enum; it gets the most cautious answer.
  return "transcode";
}

namespace {

// An optional text member: absent or null leaves it empty, any other non-string fails.
Result<std::optional<std::string>> opt_string(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::member(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  VM_TRY(std::string s, json::as_string(*v));
  return std::optional<std::string>(std::move(s));
}

// The integer counterpart of opt_string: absent or null gives none, and a member that as_i64
// refuses is an error, not a none.
Result<std::optional<int64_t>> opt_i64(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::member(obj, key);
  if (!v || v->is_null()) return std::optional<int64_t>();
  VM_TRY(int64_t n, json::as_i64(*v));
  return std::optional<int64_t>(n);
}

// The members of one "streams" entry that read_report needs; each may be absent.
struct Stream {
  std::optional<std::string> codec_type, codec_name;
  std::optional<int64_t> width, height;
};

Result<Stream> read_stream(const json::Value& v) {
  if (!v.is_object()) return fail("invalid type: " + json::describe(v) + ", expected struct FfStream");
  Stream s;
  VM_TRY(s.codec_type, opt_string(v, "codec_type"));
  VM_TRY(s.codec_name, opt_string(v, "codec_name"));
  VM_TRY(s.width, opt_i64(v, "width"));
  VM_TRY(s.height, opt_i64(v, "height"));
  return s;
}

// Collects all streams first, then picks the first video and the first audio one. An error in any
// stream, even one that would not be picked, fails the report.
Result<ProbeInfo> read_report(const json::Value& root) {
  if (!root.is_object()) return fail("invalid type: " + json::describe(root) + ", expected struct FfOutput");
  ProbeInfo info;
  if (const json::Value* format = json::member(root, "format"); format && !format->is_null()) {
    if (!format->is_object()) return fail("invalid type: " + json::describe(*format) + ", expected struct FfFormat");
    VM_TRY(auto duration, opt_string(*format, "duration"));
    if (duration) {
      // The duration arrives as JSON text, so "12.5" becomes 12.5. Text that is no finite number
      // above 0 leaves the field unset and does not fail the report.
      auto d = parse_f64(*duration);
      if (d && std::isfinite(*d) && *d > 0) info.duration = *d;
    }
  }
  std::vector<Stream> streams;
  // A missing list means no streams, but an explicit null is an error here, unlike for "format".
  if (const json::Value* list = json::member(root, "streams")) {
    if (!list->is_array()) return fail("invalid type: " + json::describe(*list) + ", expected a sequence");
    for (const auto& item : *list) {
      VM_TRY(Stream s, read_stream(item));
      streams.push_back(std::move(s));
    }
  }
  // These point into `streams`, so they may be set only once the vector has stopped growing.
  const Stream* video = nullptr;
  const Stream* audio = nullptr;
  for (const auto& s : streams) {
    // An absent codec_type compares unequal to the text, so such a stream is passed over.
    if (!video && s.codec_type == "video") video = &s;
    if (!audio && s.codec_type == "audio") audio = &s;
  }
  if (video) {
    info.width = video->width;
    info.height = video->height;
    if (video->codec_name) info.video_codec = ascii_lower(*video->codec_name);
  }
  if (audio && audio->codec_name) info.audio_codec = ascii_lower(*audio->codec_name);
  return info;
}

}  // namespace

Result<ProbeInfo> parse_probe_report(std::string_view json_text) {
  auto parsed = json::parse(lossy_utf8(json_text));
  // Syntax errors and wrongly typed members get the same context, so callers see one kind of
  // failure.
  if (!parsed) return Unexpected{std::move(parsed).error().context("parse ffprobe json")};
  auto info = read_report(*parsed);
  if (!info) return Unexpected{std::move(info).error().context("parse ffprobe json")};
  return info;
}

// With none here, classify_playability cannot answer Direct.
std::optional<std::string> container_of(const std::string& path) {
  auto ext = file_extension_lower(path);
  if (ext && !is_valid_utf8(*ext)) return std::nullopt;
  return ext;
}

Result<ProbeInfo> probe_media(const std::string& ffprobe, const std::string& file) {
  RunOptions options;
  options.timeout = kProbeTimeout;
  // Keeps ffprobe's messages out of the JSON on standard output and leaves them as the reason for
  // the error text below.
  options.separate_stderr = true;
  auto run = run_process({ffprobe, "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path_arg(file)},
                         options);
  if (!run) return Unexpected{std::move(run).error().context("spawn ffprobe for " + file)};
  if (!run->success()) {
    std::string why = lossy_utf8(run->error_output);
    if (run->timed_out) why += "timed out after " + to_text(kProbeTimeout.count()) + "s";
    return fail("ffprobe failed for " + file + ": " + why);
  }
  VM_TRY(ProbeInfo info, parse_probe_report(run->output));
  // The report parser never sees the file name, so the container is filled in last.
  info.container = container_of(file);
  return info;
}

// Codecs are judged before the container, since a remux changes only the latter: h264 with aac is
// Direct in mp4 and Remux in mkv, while h264 with ac3 is Transcode in both. A missing video codec
// also gives Transcode.
Playability classify_playability(const ProbeInfo& info) {
  const auto& v = info.video_codec;
  const auto& a = info.audio_codec;
  bool video_ok = v && (*v == "h264" || *v == "vp9" || *v == "av1");
  // A file without sound has nothing to convert, so no audio codec counts as playable; an unknown
  // container, by contrast, only rules out Direct.
  bool audio_ok = !a || *a == "aac" || *a == "opus" || *a == "mp3" || *a == "vorbis";
  if (!video_ok || !audio_ok) return Playability::Transcode;
  const auto& c = info.container;
  if (c && (*c == "mp4" || *c == "m4v" || *c == "mov" || *c == "webm")) return Playability::Direct;
  return Playability::Remux;
}

std::optional<double> keyframe_at_or_before(const std::string& ffprobe, const std::string& file, double start_secs) {
  RunOptions options;
  options.timeout = kProbeTimeout;
  options.separate_stderr = true;
  // Reading from a start seeks to the key frame before it: its first packet is that frame.
  auto run = run_process({ffprobe, "-v", "error", "-select_streams", "v:0", "-read_intervals",
                          to_fixed(start_secs, 3) + "%+#1", "-show_entries", "packet=pts_time:format=start_time",
                          "-of", "default=noprint_wrappers=1", path_arg(file)},
                         options);
  if (!run || !run->success()) return std::nullopt;
  std::optional<double> pts;
  // Stays 0 when ffprobe prints no usable start time, so packet times then count as they are.
  double file_start = 0;
  std::string_view rest = run->output;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = trim_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Only the first packet time that parses is kept. The two values may come in either order, so
    // the subtraction waits until the loop is done.
    if (line.starts_with("pts_time=") && !pts) pts = parse_f64(line.substr(9));
    if (line.starts_with("start_time=")) file_start = parse_f64(line.substr(11)).value_or(0.0);
  }
  // Checked before the comparisons below, because a NaN would pass both of them.
  if (!pts || !std::isfinite(*pts) || !std::isfinite(file_start)) return std::nullopt;
  // Packet times include the file's own start offset. With pts 11.5 and start time 1.5 the key
  // frame is at 10.0: right for a start of 12, but none for a start of 8, as it lies after it.
  const double at = *pts - file_start;
  if (at < 0 || at > start_secs) return std::nullopt;
  return at;
}

}  // namespace vm
