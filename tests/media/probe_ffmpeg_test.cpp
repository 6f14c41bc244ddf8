// probe_media and the playability decision on clips made by real ffmpeg.
#include <gtest/gtest.h>

#include "clips.h"
#include "media/probe.h"
#include "support/test_env.h"

namespace vm {
namespace {

// Follows a clip through probing and classification together, so a codec name that real ffprobe
// spells differently from what the classifier expects shows up here. A recipe that sets just the
// file name yields h264 video and aac audio; the other rows change one part of that.
TEST(ProbeFfmpeg, ClassifiesRealClips) {
  VM_REQUIRE_PROGRAM("ffmpeg");
  VM_REQUIRE_PROGRAM("ffprobe");
  struct Case {
    test::ClipRecipe clip;
    Playability expected;
    // The container follows the file name's extension in lower case, as UPPER.MP4 shows. The
    // missing parts are treated differently: a clip without audio can still play directly, while
    // one without video is classed as a transcode.
    std::optional<std::string> container, video, audio;
  } cases[] = {
      {{.file_name = "h264-aac.mp4"}, Playability::Direct, "mp4", "h264", "aac"},
      {{.file_name = "h264-aac.mkv"}, Playability::Remux, "mkv", "h264", "aac"},
      {{.file_name = "UPPER.MP4"}, Playability::Direct, "mp4", "h264", "aac"},
      {{.file_name = "hevc.mp4", .video = "libx265"}, Playability::Transcode, "mp4", "hevc", "aac"},
      {{.file_name = "ac3.mkv", .audio = "ac3"}, Playability::Transcode, "mkv", "h264", "ac3"},
      {{.file_name = "audio-only.mp4", .video = ""}, Playability::Transcode, "mp4", std::nullopt, "aac"},
      {{.file_name = "silent.mp4", .audio = ""}, Playability::Direct, "mp4", "h264", std::nullopt},
      {{.file_name = "subtitled.mkv", .subtitles = true}, Playability::Remux, "mkv", "h264", "aac"},
      {{.file_name = "broadcast.ts"}, Playability::Remux, "ts", "h264", "aac"},
  };
  for (const auto& c : cases) {
    const std::string path = test::clip(c.clip);
    auto info = probe_media("ffprobe", path);
    ASSERT_TRUE(info.ok()) << c.clip.file_name << ": " << info.error().chain();
    EXPECT_EQ(classify_playability(*info), c.expected) << c.clip.file_name;
    EXPECT_EQ(info->container, c.container) << c.clip.file_name;
    EXPECT_EQ(info->video_codec, c.video) << c.clip.file_name;
    EXPECT_EQ(info->audio_codec, c.audio) << c.clip.file_name;
    ASSERT_TRUE(info->duration.has_value()) << c.clip.file_name;
    // Encoded streams don't end exactly at the requested length, so the 2 second clips get a small
    // tolerance.
    EXPECT_NEAR(*info->duration, 2.0, 0.15) << c.clip.file_name;
    if (c.video) {
      EXPECT_EQ(info->width, 320) << c.clip.file_name;
      EXPECT_EQ(info->height, 180) << c.clip.file_name;
    } else {
      // Without a video stream the size must be absent, not zero.
      EXPECT_EQ(info->width, std::nullopt) << c.clip.file_name;
    }
  }
}

TEST(ProbeFfmpeg, Failures) {
  VM_REQUIRE_PROGRAM("ffprobe");
  const std::string dir = test::make_temp_dir("bad");
  // The name has a video extension, so the refusal must come from ffprobe reading the content.
  const std::string text = dir + "/notes.mkv";
  test::write_file(text, "this is not a video\n");

  // Here the program itself can't be started. The outer message names the media file, and the
  // system's reason is found further down the chain.
  auto missing_tool = probe_media(dir + "/no-ffprobe", text);
  ASSERT_FALSE(missing_tool.ok());
  EXPECT_EQ(missing_tool.error().outer(), "spawn ffprobe for " + text);
  EXPECT_NE(missing_tool.error().chain().find("No such file"), std::string::npos) << missing_tool.error().chain();

  auto not_media = probe_media("ffprobe", text);
  ASSERT_FALSE(not_media.ok());
  // When ffprobe runs but fails, its own output becomes part of the outermost message, after this
  // prefix.
  const std::string prefix = "ffprobe failed for " + text + ": ";
  EXPECT_EQ(not_media.error().outer().substr(0, prefix.size()), prefix);
  EXPECT_NE(not_media.error().outer().find("Invalid data"), std::string::npos) << not_media.error().outer();
  EXPECT_EQ(not_media.error().outer().back(), '\n');  // ffprobe's text as written

  // The same system wording as for the missing program, but now ffprobe ran and reported it, so it
  // is looked for in the outer message and not just in the chain.
  auto absent = probe_media("ffprobe", dir + "/absent.mkv");
  ASSERT_FALSE(absent.ok());
  EXPECT_NE(absent.error().outer().find("No such file"), std::string::npos) << absent.error().outer();

  // A name that reads like an option is still a file to ffprobe.
  auto r = probe_media("ffprobe", "-version");
  ASSERT_FALSE(r.ok());
  // The "./" put before the name keeps ffprobe from taking it as its version option, which would
  // print the version and never look for a file.
  EXPECT_NE(r.error().outer().find("./-version"), std::string::npos) << r.error().outer();
}

}  // namespace
}  // namespace vm
