/*
 * Makes small test clips with ffmpeg and reads back facts about media files with ffprobe. A clip
 * is built once per recipe and kept under the build's directory, so later calls and other test
 * processes get the same file. The argument list grows in the order ffmpeg needs: inputs first,
 * then stream maps, codecs and the container. Failures are recorded as test failures or returned
 * as text, not thrown.
 */
#include "clips.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/subprocess.h"
#include "core/text.h"
#include "support/test_env.h"

namespace vm::test {

std::string clip(const ClipRecipe& recipe) {
  const std::string secs = to_fixed(recipe.seconds, 3);
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
  // The directory name is the cache key, for example libx264-aac-n-2.000-320x180-25fps-yuv420p. A
  // new recipe field that changes the output must be added here, or an older clip that differs in
  // it would be returned.
  const std::string dir = binary_dir() + "/tests/media-clips/" + recipe.video + "-" + recipe.audio + "-" +
                          (recipe.subtitles ? "s" : "n") + "-" + secs + "-" + recipe.size + "-" +
                          std::to_string(recipe.rate) + "fps-" + recipe.pix_fmt +
                          (recipe.bitrate.empty() ? "" : "-" + recipe.bitrate);
  const std::string out = dir + "/" + recipe.file_name;
  if (std::filesystem::exists(out)) return out;
  std::filesystem::create_directories(dir);
  // Made under a private name and renamed into place, so that a parallel test never
  // reads half a clip.
  const std::string part = dir + "/part-" + std::to_string(::getpid()) + "-" + recipe.file_name;
  int inputs = 0;
  // ffmpeg numbers its inputs in the order of their -i options, and -1 marks an absent one.
  // Without video, audio is input 0 and subtitles input 1.
  int video_in = -1, audio_in = -1, subs_in = -1;
  if (!recipe.video.empty()) {
    // The scale keeps an odd size, which the pattern itself rounds down.
    argv.insert(argv.end(), {"-f", "lavfi", "-i",
                             "testsrc2=size=" + recipe.size + ":rate=" + std::to_string(recipe.rate) +
                                 ":duration=" + secs + ",scale=size=" + recipe.size});
    video_in = inputs++;
  }
  if (!recipe.audio.empty()) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + secs});
    audio_in = inputs++;
  }
  if (recipe.subtitles) {
    const std::string srt = part + ".srt";
    write_file(srt, "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n");
    argv.insert(argv.end(), {"-i", srt});
    subs_in = inputs++;
  }
  for (int i : {video_in, audio_in, subs_in})
    if (i >= 0) argv.insert(argv.end(), {"-map", std::to_string(i)});
  if (video_in >= 0) {
    // A keyframe interval equal to the frame rate puts keyframes at most one second apart.
    argv.insert(argv.end(), {"-c:v", recipe.video, "-pix_fmt", recipe.pix_fmt, "-g", std::to_string(recipe.rate)});
    if (!recipe.bitrate.empty()) argv.insert(argv.end(), {"-b:v", recipe.bitrate});
    if (recipe.video == "libx265") argv.insert(argv.end(), {"-x265-params", "log-level=error"});
    if (recipe.video == "libx264" || recipe.video == "libx265") argv.insert(argv.end(), {"-preset", "ultrafast"});
  }
  if (audio_in >= 0) argv.insert(argv.end(), {"-c:a", recipe.audio});
  if (subs_in >= 0) argv.insert(argv.end(), {"-c:s", "srt"});
  // The part name hides the extension, so the container is named explicitly.
  auto ext = recipe.file_name.substr(recipe.file_name.rfind('.') + 1);
  // Only mkv and ts differ from the names ffmpeg gives their formats; another extension, such as
  // mp4, is passed on as it is.
  std::string format = ascii_lower(ext);
  if (format == "mkv") format = "matroska";
  if (format == "ts") format = "mpegts";
  argv.insert(argv.end(), {"-f", format, part});
  auto r = run_process(argv, {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.ok() && r->success()) << "making " << out << ": " << (r.ok() ? r->output : r.error().chain());
  // The first maker wins: a clip already in place is never replaced, since a test in
  // another process may be reading or serving it (ffmpeg writes a new random UID each run).
  if (::link(part.c_str(), out.c_str()) != 0 && errno != EEXIST)
    ADD_FAILURE() << "placing " << out << ": " << std::strerror(errno);
  ::unlink(part.c_str());
  std::error_code ec;
  std::filesystem::remove(part + ".srt", ec);
  return out;
}

namespace {

std::string run_ffprobe(std::vector<std::string> argv) {
  // The error stream is kept apart so that warnings cannot mix with the value that callers parse.
  auto r = run_process(argv, {.timeout = std::chrono::seconds(30), .separate_stderr = true});
  if (!r.ok() || !r->success()) return "ffprobe failed: " + (r.ok() ? r->error_output : r.error().chain());
  return r->output;
}

}  // namespace

std::string ffprobe_duration(const std::string& path) {
  std::string s = run_ffprobe({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", path});
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string ffprobe_streams(const std::string& path, const std::string& member) {
  std::string out = run_ffprobe({"ffprobe", "-v", "error", "-show_streams", "-of", "json", path});
  // Parsing without exceptions turns bad JSON into a discarded value, so a failure text from
  // run_ffprobe goes back to the caller unchanged.
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("streams")) return out;
  std::string joined;
  // Joins one entry per stream: codec_type on a clip with picture and sound gives "video audio". A
  // stream lacking the member gives "?", which keeps positions aligned with streams.
  for (const auto& s : doc["streams"]) {
    if (!joined.empty()) joined += ' ';
    if (!s.contains(member))
      joined += "?";
    else
      joined += s[member].is_string() ? s[member].get<std::string>() : s[member].dump();
  }
  return joined;
}

}  // namespace vm::test
