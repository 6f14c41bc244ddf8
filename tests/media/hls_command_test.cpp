#include "media/hls_command.h"

#include <cmath>

#include <gtest/gtest.h>

#include "media/hls_error.h"

namespace vm {
namespace {

using Args = std::vector<std::string>;

const Args kHlsTail = {"-f", "hls", "-hls_time", "4", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                       "-hls_playlist_type", "event", "-hls_flags", "independent_segments", "-hls_segment_filename",
                       "/r/s/seg_%05d.m4s", "/r/s/master.m3u8"};

Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(HlsCommand, ArgumentVectors) {
  // Both maps are optional: an audio-only title has no video stream to map.
  const Args map = {"-map", "0:v:0?", "-map", "0:a:0?"};
  const Args aac = {"-c:a", "aac", "-b:a", "160k", "-force_key_frames", "expr:gte(t,n_forced*4)"};
  struct Case {
    const char* name;
    HlsCommand cmd;
    Args expected;
  } cases[] = {
      {"remux from the start",
       {"ff", "/m/a.mkv", "/r/s", 0, false, "", kVaapiRenderNode, false},
       concat(concat(concat({"ff", "-y", "-fflags", "+genpts", "-i", "/m/a.mkv"}, map), {"-c", "copy"}), kHlsTail)},
      {"remux with a seek rounded to three decimals",
       {"ff", "/m/a.mkv", "/r/s", 12.3456, false, "", kVaapiRenderNode, false},
       concat(concat(concat({"ff", "-y", "-fflags", "+genpts", "-ss", "12.346", "-i", "/m/a.mkv"}, map), {"-c", "copy"}),
              kHlsTail)},
      {"negative start adds no seek",
       {"ff", "/m/a.mkv", "/r/s", -1, false, "", kVaapiRenderNode, false},
       concat(concat(concat({"ff", "-y", "-fflags", "+genpts", "-i", "/m/a.mkv"}, map), {"-c", "copy"}), kHlsTail)},
      {"NaN start adds no seek",
       {"ff", "/m/a.mkv", "/r/s", std::nan(""), false, "", kVaapiRenderNode, false},
       concat(concat(concat({"ff", "-y", "-fflags", "+genpts", "-i", "/m/a.mkv"}, map), {"-c", "copy"}), kHlsTail)},
      {"remux of ADTS audio converts it",
       {"ff", "/m/a.ts", "/r/s", 0, false, "", kVaapiRenderNode, true},
       concat(concat(concat({"ff", "-y", "-fflags", "+genpts", "-i", "/m/a.ts"}, map),
                     {"-c", "copy", "-bsf:a", "aac_adtstoasc"}),
              kHlsTail)},
      {"a source that looks like an option",
       {"ff", "-x.mkv", "/r/s", 0, false, "", kVaapiRenderNode, false},
       concat(concat(concat({"ff", "-y", "-fflags", "+genpts", "-i", "./-x.mkv"}, map), {"-c", "copy"}), kHlsTail)},
      {"VAAPI transcode: device before the seek and the input",
       {"ff", "/m/a.mkv", "/r/s", 83.5, true, "h264_vaapi", "/dev/dri/renderD128", false},
       concat(concat(concat(concat({"ff", "-y", "-vaapi_device", "/dev/dri/renderD128", "-fflags", "+genpts", "-ss", "83.500",
                                    "-i", "/m/a.mkv"},
                                   map),
                            {"-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi", "-b:v", "6M"}),
                     aac),
              kHlsTail)},
      {"libx264 transcode",
       {"ff", "/m/a.mkv", "/r/s", 0, true, "libx264", kVaapiRenderNode, false},
       concat(concat(concat(concat({"ff", "-y", "-fflags", "+genpts", "-i", "/m/a.mkv"}, map),
                            {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-b:v", "4M"}),
                     aac),
              kHlsTail)},
      {"libopenh264 transcode",
       {"ff", "/m/a.mkv", "/r/s", 0, true, "libopenh264", kVaapiRenderNode, false},
       concat(concat(concat(concat({"ff", "-y", "-fflags", "+genpts", "-i", "/m/a.mkv"}, map),
                            {"-c:v", "libopenh264", "-b:v", "4M"}),
                     aac),
              kHlsTail)},
  };
  for (const auto& c : cases) EXPECT_EQ(hls_ffmpeg_args(c.cmd), c.expected) << c.name;
}

TEST(HlsCommand, EncoderListParsing) {
  const std::string listing =
      "Encoders:\n"
      " V..... = Video\n"
      " A..... = Audio\n"
      " ------\n"
      " V....D libx264              libx264 H.264 / AVC\r\n"
      " V....D h264_vaapi           H.264/AVC (VAAPI) (codec h264)\n"
      " A....D aac                  AAC (Advanced Audio Coding)\n"
      "\tS..... srt\n"
      " V. short_flags\n"
      " V..Z.. bad_flag\n"
      " V.....\n";
  EncoderSet set = parse_encoder_list(listing);
  EXPECT_EQ(set, (EncoderSet{"=", "aac", "h264_vaapi", "libx264", "srt"}));
}

TEST(HlsCommand, EncoderChoice) {
  struct Case {
    EncoderSet encoders;
    bool node_opens;
    const char* expected;
  } cases[] = {
      {{"h264_vaapi", "libx264"}, true, "h264_vaapi"},
      {{"h264_vaapi", "libx264"}, false, "libx264"},  // listed, but no usable GPU
      {{"h264_vaapi", "libopenh264", "libx264"}, false, "libopenh264"},
      {{"libopenh264"}, true, "libopenh264"},
      {{}, true, "libx264"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& e : c.encoders) joined += e + " ";
    EXPECT_EQ(choose_encoder(c.encoders, c.node_opens), c.expected) << joined << c.node_opens;
  }
  EXPECT_FALSE(render_node_opens("/nonexistent/renderD128"));
  EXPECT_TRUE(render_node_opens("/dev/null"));
}

TEST(HlsCommand, MpegTsSources) {
  for (const char* p : {"/m/a.ts", "/m/a.M2TS", "/m/a.mts", "/m/a.m2t"}) EXPECT_TRUE(is_mpegts_source(p)) << p;
  for (const char* p : {"/m/a.mkv", "/m/a.mp4", "/m/ts", "/m/a.tsx"}) EXPECT_FALSE(is_mpegts_source(p)) << p;
}

TEST(HlsStreamMode, FromPlayability) {
  struct Case {
    const char* playability;
    bool allowed;
    std::optional<bool> transcode;
    HlsError::Kind error;
  } cases[] = {
      {"remux", true, false, {}},
      {"remux", false, false, {}},
      {"transcode", true, true, {}},
      {"transcode", false, std::nullopt, HlsError::Kind::TranscodeDisabled},
      {"direct", true, std::nullopt, HlsError::Kind::NotStreamable},
      {"Remux", true, std::nullopt, HlsError::Kind::NotStreamable},
      {"", true, std::nullopt, HlsError::Kind::NotStreamable},
  };
  for (const auto& c : cases) {
    auto r = parse_stream_mode(c.playability, c.allowed);
    ASSERT_EQ(r.ok(), c.transcode.has_value()) << c.playability << c.allowed;
    if (r.ok())
      EXPECT_EQ(*r, *c.transcode) << c.playability;
    else
      EXPECT_EQ(r.error().kind, c.error) << c.playability;
  }
}

TEST(HlsStreamMode, ErrorKindsStatusesAndJson) {
  struct Case {
    HlsError error;
    const char* kind;
    int status;
    const char* json;
    const char* text;  // what a cast error built from it says
  } cases[] = {
      {HlsError::busy(), "busy", 503, R"({"kind":"busy"})", "too many HLS sessions are running"},
      {HlsError::not_streamable(), "notStreamable", 400, R"({"kind":"notStreamable"})",
       "this file plays directly and needs no HLS stream"},
      {HlsError::transcode_disabled(), "transcodeDisabled", 409, R"({"kind":"transcodeDisabled"})",
       "transcoding is turned off"},
      {HlsError::spawn("no \"ffmpeg\""), "spawn", 500, R"({"kind":"spawn","message":"no \"ffmpeg\""})",
       "no \"ffmpeg\""},
      {HlsError::timeout(), "timeout", 500, R"({"kind":"timeout"})", "ffmpeg produced no HLS playlist in time"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.kind_name(), c.kind);
    EXPECT_EQ(c.error.http_status(), c.status) << c.kind;
    EXPECT_EQ(c.error.json(), c.json);
    EXPECT_EQ(c.error.text(), c.text) << c.kind;
  }
}

}  // namespace
}  // namespace vm
