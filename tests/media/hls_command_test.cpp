/*
 * Checks the building blocks of HLS streaming without starting ffmpeg. One group compares whole
 * argument vectors, from the source and start time to the playlist, for plain remuxes and for
 * transcodes with different encoders. Others cover what comes before such a command, namely
 * reading ffmpeg's encoder list, choosing an encoder and turning a stored playability into a
 * stream mode. The last ones cover failure: error kinds as the client sees them, and the one line
 * picked from ffmpeg's log. Nearly all are tables, so a new rule usually means a new row.
 */
#include "media/hls_command.h"

#include <cmath>

#include <gtest/gtest.h>

#include "media/hls_error.h"
#include "media/hls_files.h"

namespace vm {
namespace {

using Args = std::vector<std::string>;

// The end of a remux command. Copied video can be cut only at the key frames the source already
// has, so this tail asks for no short first segment, unlike the one for transcodes. The playlist
// comes last because ffmpeg takes it as the output.
const Args kHlsTail = {"-f", "hls", "-hls_time", "4", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                       "-hls_playlist_type", "event", "-hls_flags", "independent_segments", "-hls_segment_filename",
                       "/r/s/seg_%05d.m4s", "/r/s/master.m3u8"};
// A transcode's first segment is short.
const Args kTranscodeTail = {"-f", "hls", "-hls_time", "4", "-hls_init_time", "1", "-hls_segment_type", "fmp4",
                             "-hls_fmp4_init_filename", "init.mp4", "-hls_playlist_type", "event", "-hls_flags",
                             "independent_segments", "-hls_segment_filename", "/r/s/seg_%05d.m4s", "/r/s/master.m3u8"};
// Key frames at 0 and 1 s, then every 4 s, and no others.
const Args kTranscodeAudioAndKeys = {"-c:a", "aac", "-b:a", "160k", "-g", "1000", "-force_key_frames",
                                     "expr:gte(t,n_forced*4-3)"};

// Takes `a` by value, so the shared constants passed in stay as they are and calls can be nested.
Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each row gives a command and the complete vector expected from it. A start of 12.3456 becomes
// "12.346", while -1 and NaN add no -ss at all. A source named "-x.mkv" is passed as "./-x.mkv",
// as ffmpeg would otherwise read it as an option.
TEST(HlsCommand, ArgumentVectors) {
  // Both maps are optional: an audio-only title has no video stream to map.
  const Args map = {"-map", "0:v:0?", "-map", "0:a:0?"};
  // n_forced counts the key frames forced so far. At 0 the test is t >= -3, true for the first
  // frame; at 1 it is t >= 1, at 2 t >= 5, at 3 t >= 9. These match a first segment of 1 second
  // and later ones of 4. The large -g keeps the encoder from adding regular key frames in between.
  const Args& aac = kTranscodeAudioAndKeys;
  struct Case {
    const char* name;
    // Filled by position: program, source, session directory, start, whether to transcode,
    // encoder, render node, and whether ADTS audio must be converted. The remux rows leave the
    // encoder empty.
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
       concat(concat(concat(concat({"ff", "-y", "-loglevel", "level+info", "-vaapi_device", "/dev/dri/renderD128", "-fflags", "+genpts", "-ss", "83.500",
                                    "-i", "/m/a.mkv"},
                                   map),
                            {"-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi", "-b:v", "6M"}),
                     aac),
              kTranscodeTail)},
      {"libopenh264 transcode",
       {"ff", "/m/a.mkv", "/r/s", 0, true, "libopenh264", kVaapiRenderNode, false},
       concat(concat(concat(concat({"ff", "-y", "-loglevel", "level+info", "-fflags", "+genpts", "-i", "/m/a.mkv"}, map),
                            {"-c:v", "libopenh264", "-b:v", "4M"}),
                     aac),
              kTranscodeTail)},
  };
  for (const auto& c : cases) EXPECT_EQ(hls_ffmpeg_args(c.cmd), c.expected) << c.name;
}

// The software encoder: at most 1080 even lines with an even width whatever the source,
// at most 30 frames a second when the source is known to be faster, one fast preset; the
// other encoders keep their arguments whatever the source.
TEST(HlsCommand, TranscodeVideoArgumentsBySource) {
  // Rounding the height down to even turns 181 lines into 180, and the cap turns 2160 into 1080.
  // The -2 lets ffmpeg derive an even width that keeps the proportions; yuv420p needs both to be
  // even.
  const std::string sized = "scale=w=-2:h='min(1080,trunc(ih/2)*2)'";
  // With -sc_threshold 0 x264 adds no key frames at scene changes, so segments are cut at the
  // forced ones alone.
  auto x264 = [](const std::string& filters) {
    return Args{"-vf", filters, "-c:v", "libx264", "-preset", "superfast", "-sc_threshold", "0",
                "-pix_fmt", "yuv420p", "-b:v", "4M"};
  };
  const Args vaapi_in = {"-vaapi_device", "/dev/dri/renderD128"};
  const Args vaapi_out = {"-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi", "-b:v", "6M"};
  // The limit lies strictly above 30: 30.5 gets the fps filter, while 30 and 30000/1001 (about
  // 29.97) do not. An unknown rate is left alone too. fps stands before scale, so frames that are
  // dropped need not be scaled.
  struct Case {
    const char* encoder;
    std::optional<double> rate;
    Args input, output;
  } cases[] = {
      {"libx264", 60, {}, x264("fps=30," + sized)},
      {"libx264", 30.5, {}, x264("fps=30," + sized)},
      {"libx264", 30, {}, x264(sized)},
      {"libx264", 30000.0 / 1001.0, {}, x264(sized)},
      {"libx264", 24, {}, x264(sized)},
      {"libx264", std::nullopt, {}, x264(sized)},  // the probe failed
      {"h264_vaapi", 60, vaapi_in, vaapi_out},
      {"libopenh264", 60, {}, {"-c:v", "libopenh264", "-b:v", "4M"}},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.encoder) + " " + (c.rate ? std::to_string(*c.rate) : "unknown");
    const SourceVideo source{c.rate};
    // Input options are kept apart from output options because ffmpeg applies an option by its
    // place: the VAAPI device has to precede -i, the codec settings have to follow it.
    EncoderArgs args = encoder_args(c.encoder, "/dev/dri/renderD128", source);
    EXPECT_EQ(args.input, c.input) << name;
    EXPECT_EQ(args.output, c.output) << name;
    // The whole command carries them between the stream maps and the audio options.
    HlsCommand cmd{"ff", "/m/a.mkv", "/r/s", 0, true, c.encoder, "/dev/dri/renderD128", false, source};
    Args expected = concat(concat({"ff", "-y", "-loglevel", "level+info"}, c.input),
                           {"-fflags", "+genpts", "-i", "/m/a.mkv", "-map", "0:v:0?", "-map", "0:a:0?"});
    expected = concat(concat(concat(expected, c.output), kTranscodeAudioAndKeys), kTranscodeTail);
    EXPECT_EQ(hls_ffmpeg_args(cmd), expected) << name;
  }
}

// A line counts when its first word is six flag characters and a name follows. The five-dot legend
// lines pass that test as well, which puts "=" in the set, once for both. Too few flags, an
// unknown letter such as Z, or a missing name drops the line. A leading tab and a CR at the end do
// no harm.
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

// h264_vaapi needs both its listing and a render node that opens. After it comes libopenh264,
// ahead of libx264, and libx264 is also the answer when the list is empty.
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
  // Opening is the whole test: /dev/null passes although it is no GPU.
  EXPECT_TRUE(render_node_opens("/dev/null"));
}

// The extension is compared without regard to case and must match in full: ".tsx" does not count,
// nor does a file named "ts" without a dot.
TEST(HlsCommand, MpegTsSources) {
  for (const char* p : {"/m/a.ts", "/m/a.M2TS", "/m/a.mts", "/m/a.m2t"}) EXPECT_TRUE(is_mpegts_source(p)) << p;
  for (const char* p : {"/m/a.mkv", "/m/a.mp4", "/m/ts", "/m/a.tsx"}) EXPECT_FALSE(is_mpegts_source(p)) << p;
}

// A row without a transcode value expects an error of the given kind; the empty kind in the other
// rows is not looked at. Turning transcoding off blocks "transcode" but not "remux", and the
// comparison minds case, so "Remux" is not streamable.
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
    // Must stop on a mismatch, since the lines below read the value or the error according to
    // r.ok().
    ASSERT_EQ(r.ok(), c.transcode.has_value()) << c.playability << c.allowed;
    if (r.ok())
      EXPECT_EQ(*r, *c.transcode) << c.playability;
    else
      EXPECT_EQ(r.error().kind, c.error) << c.playability;
  }
}

// Ties each error to its name, HTTP status, JSON and plain text. The spawn error is the one with a
// message of its own: it appears in the JSON with its quotes escaped, and unescaped as the text.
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

// Logs as ffmpeg writes them with -loglevel level+info: the cause, not the encoder's
// settings and statistics, nor the lines ffmpeg adds when it gives up.
TEST(HlsLog, LastErrorLine) {
  const std::string banner =
      "[info] ffmpeg version 5.1 Copyright (c) 2000-2022 the FFmpeg developers\n"
      "[info]   configuration: --enable-libx264\n";
  // Harmless output that must not be taken for the cause: it comes from a component and holds long
  // text, but its level is info.
  const std::string x264_settings =
      "[libx264 @ 0x55d0c2a0] [info] using cpu capabilities: MMX2 SSE2Fast SSSE3 SSE4.2 AVX FMA3 BMI2 AVX2\n"
      "[libx264 @ 0x55d0c2a0] [info] 264 - core 164 r3095 - H.264/MPEG-4 AVC codec - Copyleft 2003-2022 - "
      "options: cabac=1 ref=1 deblock=1:0:0 analyse=0x3:0x3 me=dia subme=1 psy=1\n";
  // The last line at error level wins, except that closing lines and repeat counts are passed
  // over; "Conversion failed!" is returned when there is nothing better. The innermost component
  // goes in front without its address, so "[hls @ 0x1] [AVIOContext @ 0x2]" gives "AVIOContext: ".
  // Progress lines end in a bare CR, which must count as a line end, or the hevc error after one
  // would be missed. No usable error line gives nullopt.
  struct Case {
    const char* name;
    std::string log;
    std::optional<std::string> expected;
  } cases[] = {
      {"unreadable input",
       banner +
           "[matroska,webm @ 0x5565] [warning] Format matroska,webm detected only with low score of 1\n"
           "[matroska,webm @ 0x5565] [error] EBML header parsing failed\n"
           "[error] /m/bad.mkv: Invalid data found when processing input\n",
       "/m/bad.mkv: Invalid data found when processing input"},
      {"a decoder's error, then x264's statistics and progress",
       banner + x264_settings + "[info] frame=   12 fps=0.0 q=0.0 size=N/A\r" +
           "[hevc @ 0x7f01] [error] Could not find ref with POC 7\n" + "[info] frame=   50 fps=24 q=23.0 size=N/A\r" +
           "[libx264 @ 0x55d0c2a0] [info] frame I:2     Avg QP:20.12  size: 81234\n"
           "[libx264 @ 0x55d0c2a0] [info] kb/s:3981.20\n",
       "hevc: Could not find ref with POC 7"},
      {"the cause before ffmpeg's closing lines",
       banner + "[libx264 @ 0x55d0c2a0] [error] malloc of size 8294400 failed\n" +
           "[error] Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0\n"
           "[error] Conversion failed!\n",
       "Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0"},
      {"an option ffmpeg refused",
       banner + "[error] Device creation failed: -22.\n" +
           "[error] Failed to set value '/dev/dri/renderD128' for option 'vaapi_device': Invalid argument\n"
           "[fatal] Error parsing global options: Invalid argument\n",
       "Failed to set value '/dev/dri/renderD128' for option 'vaapi_device': Invalid argument"},
      {"only the closing line", banner + "[error] Conversion failed!\n", "Conversion failed!"},
      {"a repeat count is no cause",
       "[aac @ 0x1] [error] Input contains (near) NaN/+-Inf\n[error]     Last message repeated 3 times\n",
       "aac: Input contains (near) NaN/+-Inf"},
      {"a nested component", "[hls @ 0x1] [AVIOContext @ 0x2] [error] write failed: No space left on device\n",
       "AVIOContext: write failed: No space left on device"},
      {"still converting: settings and progress only",
       banner + x264_settings + "[info] frame=  40 fps=9.8 q=29.0 size=N/A time=00:00:01.60\r", std::nullopt},
      {"warnings are no errors", "[hevc @ 0x7f01] [warning] Invalid NAL unit 44, skipping.\n", std::nullopt},
      {"a log without level tags", "/m/bad.mkv: Invalid data found when processing input\n", std::nullopt},
      {"an empty error line", "[error] \n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(last_error_line(c.log), c.expected) << c.name;
}

}  // namespace
}  // namespace vm
