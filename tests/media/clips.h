// Small media files made with ffmpeg's lavfi sources at test time.
#pragma once

#include <string>

namespace vm::test {

struct ClipRecipe {
  std::string file_name;            // the extension picks the container
  std::string video = "libx264";    // ffmpeg encoder; empty: no video
  std::string audio = "aac";        // ffmpeg encoder; empty: no audio
  bool subtitles = false;           // adds a SubRip track
  double seconds = 2;
  std::string size = "320x180";
  int rate = 25;                    // frames a second
  std::string bitrate;              // video; empty: the encoder's own choice
  std::string pix_fmt = "yuv420p";  // yuv444p keeps an odd size
};

// The path of the clip, made on first use in a cache of the build tree shared by every
// test process (clips are deterministic and only read); fails the current test on error.
std::string clip(const ClipRecipe& recipe);

// Runs ffprobe on `path` and returns the format's duration as printed.
std::string ffprobe_duration(const std::string& path);
// One member of every stream (HLS inputs list their streams twice, under the program
// too; these are the top-level ones), joined by spaces: "h264 aac".
std::string ffprobe_streams(const std::string& path, const std::string& member);

}  // namespace vm::test
