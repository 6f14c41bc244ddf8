/*
 * Checks, without running ffprobe, how its JSON report becomes a ProbeInfo and how that becomes a
 * decision on playing the file. The report supplies duration, size, codecs and frame rate, while
 * the container comes separately from the file name. Classification combines container and codecs
 * into Direct, Remux or Transcode. The last test carries that decision on through its stored text
 * to the stream mode, where the transcode setting can still refuse it.
 */
#include "media/probe.h"

#include <gtest/gtest.h>

#include "media/hls_error.h"

namespace vm {
namespace {

// Whole ProbeInfo values are compared, so a field left out of the expected value must also be
// empty in the result. Duration arrives as text, and one that isn't a positive number is dropped
// while the rest of the report is kept: "N/A", "0.000000" and "-3" all give none.
TEST(ProbeReport, ReadsFirstStreamsAndDuration) {
  struct Case {
    const char* name;
    const char* json;
    ProbeInfo expected;
  } cases[] = {
      {"video and audio",
       R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":1080},
                      {"codec_type":"audio","codec_name":"aac"}],"format":{"duration":"12.500000"}})",
       {.duration = 12.5, .width = 1920, .height = 1080, .video_codec = "h264", .audio_codec = "aac"}},
      {"codec names lower-cased, first of each kind wins",
       R"({"streams":[{"codec_type":"audio","codec_name":"AC3"},{"codec_type":"video","codec_name":"H264","width":2,"height":4},
                      {"codec_type":"video","codec_name":"hevc","width":8,"height":8},{"codec_type":"audio","codec_name":"aac"}]})",
       {.width = 2, .height = 4, .video_codec = "h264", .audio_codec = "ac3"}},
      {"no format, no streams", "{}", {}},
      {"duration N/A", R"({"format":{"duration":"N/A"}})", {}},
      {"duration zero", R"({"format":{"duration":"0.000000"}})", {}},
      {"duration negative", R"({"format":{"duration":"-3"}})", {}},
      {"format null", R"({"format":null,"streams":[]})", {}},
      {"audio only", R"({"streams":[{"codec_type":"audio","codec_name":"mp3"}],"format":{"duration":"3"}})",
       {.duration = 3.0, .audio_codec = "mp3"}},
      {"video stream without codec or size", R"({"streams":[{"codec_type":"video"}]})", {}},
      {"codec_type compared exactly", R"({"streams":[{"codec_type":"Video","codec_name":"h264","width":1}]})", {}},
      {"unknown members ignored",
       R"({"streams":[{"codec_type":"video","codec_name":"vp9","width":1,"height":1,"tags":{"x":[1,2]},"r_frame_rate":"25/1"}],
           "format":{"duration":"1.0","bit_rate":"123"},"chapters":[]})",
       {.duration = 1.0, .width = 1, .height = 1, .video_codec = "vp9", .frame_rate = 25.0}},
      {"trailing white space", "{}  \n", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_probe_report(c.json);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().chain();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

// The rate decides whether a conversion drops frames: a report with an unusable rate is
// still read, without one.
TEST(ProbeReport, FrameRateOfTheFirstVideoStream) {
  // avg_frame_rate is preferred, so "60/1" wins over an r_frame_rate of "120/1"; the latter is
  // used when the average is "0/0". A rate without a denominator is accepted, "24" giving 24.0.
  // Negative, malformed and non-text values give no rate. The last row puts an audio stream first
  // to show that the first video stream counts, not the first stream.
  struct Case {
    const char* streams;
    std::optional<double> rate;
  } cases[] = {
      {R"({"codec_type":"video","avg_frame_rate":"60/1","r_frame_rate":"120/1"})", 60.0},
      {R"({"codec_type":"video","avg_frame_rate":"30000/1001"})", 30000.0 / 1001.0},
      {R"({"codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"50/1"})", 50.0},
      {R"({"codec_type":"video","avg_frame_rate":"24"})", 24.0},
      {R"({"codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"0/0"})", std::nullopt},
      {R"({"codec_type":"video","avg_frame_rate":"-25/1"})", std::nullopt},
      {R"({"codec_type":"video","avg_frame_rate":"25/x"})", std::nullopt},
      {R"({"codec_type":"video","avg_frame_rate":25})", std::nullopt},
      {R"({"codec_type":"audio","avg_frame_rate":"0/0"},{"codec_type":"video","avg_frame_rate":"25/1"},
          {"codec_type":"video","avg_frame_rate":"60/1"})", 25.0},
  };
  for (const auto& c : cases) {
    auto r = parse_probe_report(std::string(R"({"streams":[)") + c.streams + "]}");
    ASSERT_TRUE(r.ok()) << c.streams << ": " << r.error().chain();
    // Exact comparison works for 30000/1001 because the expected value comes from the same
    // division of doubles, not from a rounded 29.97.
    EXPECT_EQ(r->frame_rate, c.rate) << c.streams;
  }
}

TEST(ProbeReport, WrongShapesFailTheWholeReport) {
  // Unlike an unusable frame rate, a wrong type in these members refuses the whole report. A width
  // must be a JSON integer, so both "320" and 320.0 fail, and a duration must be text, so the
  // number 12.5 fails. A null "streams" is an error although a null "format" is accepted above.
  // "{} {}" fails because just white space may follow the first value.
  const char* cases[] = {
      "",
      "not json",
      "{} {}",
      "[]",
      R"({"streams":{}})",
      R"({"streams":null})",
      R"({"streams":[1]})",
      R"({"streams":[{"codec_type":"video","width":"320"}]})",
      R"({"streams":[{"codec_type":"video","width":320.0}]})",
      R"({"streams":[{"codec_type":"video","codec_name":264}]})",
      R"({"format":{"duration":12.5}})",
      R"({"format":"mp4"})",
  };
  for (const char* json : cases) {
    auto r = parse_probe_report(json);
    ASSERT_FALSE(r.ok()) << json;
    EXPECT_EQ(r.error().outer(), "parse ffprobe json") << json;
    EXPECT_GT(r.error().levels().size(), 1u) << json;  // the reader's error as cause
  }
}

TEST(ProbeReport, InvalidUtf8IsReplacedNotRefused) {
  // The byte 0xff can't occur in valid UTF-8. Tags and names in media files may hold such bytes,
  // and refusing the report for them would make a playable file fail.
  auto r = parse_probe_report("{\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"h\xff\"}]}");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  // These three bytes are the UTF-8 form of U+FFFD, the replacement character, standing in for the
  // one bad byte.
  EXPECT_EQ(r->video_codec, "h\xef\xbf\xbd");
}

TEST(ProbeContainer, ExtensionOfTheFileName) {
  // The last dot of the file name decides, so "x.tar.GZ" gives "gz" and the dot in the directory
  // "/m.d" is ignored. A leading dot starts a hidden name, not an extension. "a." has an extension
  // that is empty, which differs from having none, and an extension that isn't valid UTF-8 counts
  // as none.
  struct Case {
    const char* path;
    std::optional<std::string> container;
  } cases[] = {
      {"/m/a.mkv", "mkv"},     {"/m/a.MP4", "mp4"},       {"/m/x.tar.GZ", "gz"},  {"/m/.hidden", std::nullopt},
      {"/m/noext", std::nullopt}, {"/m.d/noext", std::nullopt}, {"/m/a.", ""},   {"/m/a.\xff", std::nullopt},
      {"rel.webm", "webm"},
  };
  for (const auto& c : cases) EXPECT_EQ(container_of(c.path), c.container) << c.path;
}

TEST(Playability, Classification) {
  // Sets just the three fields that the cases vary; duration, size and frame rate stay empty, so
  // the expected results can't depend on them.
  auto info = [](std::optional<std::string> container, std::optional<std::string> v, std::optional<std::string> a) {
    ProbeInfo p;
    p.container = std::move(container);
    p.video_codec = std::move(v);
    p.audio_codec = std::move(a);
    return p;
  };
  // Codecs come before the container: h264 with dts in mkv needs a transcode, although mkv with
  // usable codecs is a remux. An unknown container with usable codecs is also a remux. Missing
  // audio is no obstacle, but missing video leads to a transcode.
  struct Case {
    ProbeInfo info;
    Playability expected;
  } cases[] = {
      {info("mp4", "h264", "aac"), Playability::Direct},
      {info("m4v", "h264", "mp3"), Playability::Direct},
      {info("mov", "h264", std::nullopt), Playability::Direct},
      {info("webm", "vp9", "opus"), Playability::Direct},
      {info("webm", "av1", "vorbis"), Playability::Direct},
      {info("mkv", "h264", "aac"), Playability::Remux},
      {info(std::nullopt, "h264", "aac"), Playability::Remux},
      {info("ts", "h264", "aac"), Playability::Remux},
      {info("mp4", "hevc", "aac"), Playability::Transcode},
      {info("mp4", "h264", "ac3"), Playability::Transcode},
      {info("mkv", "h264", "dts"), Playability::Transcode},
      {info("mp4", std::nullopt, "aac"), Playability::Transcode},
      {info("mp4", "H264", "aac"), Playability::Transcode},  // the probe lower-cases; this does not
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_playability(c.info), c.expected)
        << c.info.container.value_or("-") << " " << c.info.video_codec.value_or("-") << " "
        << c.info.audio_codec.value_or("-");
}

// The stored playability text is what the stream start reads back to choose its mode.
TEST(Playability, StoredTextChoosesTheStreamMode) {
  struct Case {
    Playability playability;
    bool transcode_allowed;
    // The accepted value is true for a transcode and false for a remux. Direct files are refused
    // even when transcoding is allowed, since they need no stream, and a remux works with either
    // setting.
    std::optional<bool> transcode;  // none: refused with `error`
    // Read just for refused rows; the {} in the others is a filler value.
    HlsError::Kind error;
  } cases[] = {
      {Playability::Direct, true, std::nullopt, HlsError::Kind::NotStreamable},
      {Playability::Remux, false, false, {}},
      {Playability::Remux, true, false, {}},
      {Playability::Transcode, true, true, {}},
      {Playability::Transcode, false, std::nullopt, HlsError::Kind::TranscodeDisabled},
  };
  for (const auto& c : cases) {
    // Going through the text ties the two functions together: changing a word in one without the
    // other fails here.
    const std::string stored = playability_text(c.playability);
    auto mode = parse_stream_mode(stored, c.transcode_allowed);
    // Has to be an ASSERT, because the branch below dereferences c.transcode whenever the mode is
    // accepted, and that is valid only if both agree.
    ASSERT_EQ(mode.ok(), c.transcode.has_value()) << stored << " " << c.transcode_allowed;
    if (mode.ok())
      EXPECT_EQ(*mode, *c.transcode) << stored;
    else
      EXPECT_EQ(mode.error().kind, c.error) << stored;
  }
}

}  // namespace
}  // namespace vm
