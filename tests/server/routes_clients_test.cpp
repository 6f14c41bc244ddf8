// Real clients against the file and stream routes: curl for ranges and conditional
// requests, ffprobe reading a movie over /media with the Bearer header and a /stream
// playlist with the cookie, and GStreamer's HTTP source reading /cast-media and
// /cast-stream as renderers do.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/subprocess.h"
#include "media/clips.h"
#include "media/hls_sessions.h"
#include "server/routes_fixture.h"
#include "support/test_env.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;

// Fails the test when the program cannot be run, and then returns an empty result. A program that
// ran but reported failure is not an error here; callers look at success() themselves, since some
// expect a refusal. Standard error is kept apart so that output can be compared exactly.
RunOutput run(const std::vector<std::string>& argv) {
  RunOptions o;
  o.timeout = std::chrono::milliseconds(60000);
  o.separate_stderr = true;
  auto r = run_process(argv, o);
  EXPECT_TRUE(r.ok()) << argv[0] << ": " << (r.ok() ? "" : r.error().chain());
  return r.ok() ? *r : RunOutput{};
}

// A world with one real clip, its folder registered as a place and a movie row for it, plus the
// URLs and credentials that the clients need.
struct ClientWorld : HlsRoutesWorld {
  ClientWorld() {
    // The space in the file name makes the URLs depend on encode_path. The movie row names place
    // 1, so this place must be the first one added.
    source = clip({"client movie.mkv"});
    place = source.parent_path().string();
    fixture.add_place(place);
    fixture.exec("INSERT INTO movie (id, title, relative_path, place_id, playability) VALUES (1, 'c', '/" +
                 source.filename().string() + "', 1, 'remux')");
  }
  std::string media_url() const { return fixture.url("/media" + encode_path(source.string())); }
  // Carries the media capability in the path, so a client that sends no header or cookie can read
  // the file; bearer() uses the control capability instead.
  std::string cast_media_url() const {
    return fixture.url("/cast-media/" + fixture.state.capabilities.media_capability +
                       encode_path(source.string()));
  }
  std::string bearer() const { return "Authorization: Bearer " + fixture.state.capabilities.control_capability; }
  // Returns the session id, or an empty string after a failed start. Callers assert that it is not
  // empty before building a playlist URL from it.
  std::string start_stream() {
    auto r = fixture.request("POST", "/api/stream", {{"Content-Type", "application/json"}}, R"({"movieId":1})");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? nlohmann::json::parse(r.body).at("sessionId").get<std::string>() : "";
  }
  fs::path source;
  std::string place;
};

TEST(RoutesClients, CurlRangesAndConditions) {
  VM_REQUIRE_PROGRAM("curl");
  VM_REQUIRE_PROGRAM("ffmpeg");
  ClientWorld w;
  const std::string bytes = read_file(w.source.string());
  const std::string size = std::to_string(bytes.size());
  // -D - writes the head before the body; -o keeps the body apart.
  auto curl = [&](std::vector<std::string> extra, const std::string& out) {
    // Without -f curl exits with success on 4xx answers too, so the 416 and 412 rows can expect
    // success and check the status line. Its 20 second limit ends a stuck transfer well before the
    // 60 seconds of run().
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-D", "-", "-o", out, "-H", w.bearer()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(w.media_url());
    return run(argv);
  };
  const std::string out = make_temp_dir("curl") + "/body";
  auto whole = curl({}, out);
  ASSERT_TRUE(whole.success()) << whole.error_output;
  EXPECT_NE(whole.output.find("HTTP/1.1 200"), std::string::npos) << whole.output;
  EXPECT_NE(whole.output.find("content-type: video/x-matroska"), std::string::npos);
  EXPECT_EQ(read_file(out), bytes);
  auto lm = whole.output.find("last-modified: ");
  ASSERT_NE(lm, std::string::npos);
  // The header name with its colon and space is 15 characters long, and the value ends at the
  // carriage return. With the name at 100 and the return at 144, the value is 144 - 100 - 15 = 29
  // characters, the length of an HTTP date.
  const std::string last_modified = whole.output.substr(lm + 15, whole.output.find('\r', lm) - lm - 15);

  // An absent body or header is not checked, while an empty body must really be empty. The header
  // is searched for as a substring of the head.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* status_line;
    std::optional<std::string> body;
    std::optional<std::string> header;
  };
  // Byte ranges include both ends, so 100-199 is 100 bytes. A range starting at the size begins
  // one past the last byte and cannot be satisfied. The 1970 date lies before the clip's
  // modification, so -z gets the whole file while If-Unmodified-Since fails.
  const std::vector<Case> cases = {
      {"range", {"-r", "100-199"}, "HTTP/1.1 206", bytes.substr(100, 100), "content-range: bytes 100-199/" + size},
      {"suffix", {"-r", "-10"}, "HTTP/1.1 206", bytes.substr(bytes.size() - 10), std::nullopt},
      {"past the end", {"-r", size + "-"}, "HTTP/1.1 416", "", "content-range: bytes */" + size},
      {"multipart", {"-r", "0-1,4-5"}, "HTTP/1.1 416", "Cannot serve multipart range requests", std::nullopt},
      {"not modified", {"-H", "If-Modified-Since: " + last_modified}, "HTTP/1.1 304", "", std::nullopt},
      {"time condition, -z", {"-z", "Thu, 01 Jan 1970 00:00:01 GMT"}, "HTTP/1.1 200", bytes, std::nullopt},
      {"precondition failed", {"-H", "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:01 GMT"}, "HTTP/1.1 412", "",
       std::nullopt},
      {"HEAD", {"-I"}, "HTTP/1.1 200", std::nullopt, "content-length: " + size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's body, which would otherwise be read again when curl writes no
    // file. A missing file then counts as an empty body, as the 304 row expects.
    fs::remove(out);
    auto r = curl(c.args, out);
    EXPECT_TRUE(r.success()) << r.error_output;
    EXPECT_TRUE(r.output.starts_with(c.status_line)) << r.output;
    if (c.body) { EXPECT_EQ(fs::exists(out) ? read_file(out) : "", *c.body); }
    if (c.header) { EXPECT_NE(r.output.find(*c.header), std::string::npos) << r.output; }
  }
}

TEST(RoutesClients, FfprobeOverMediaAndStream) {
  VM_REQUIRE_PROGRAM("ffprobe");
  ClientWorld w;
  auto probe = [&](const std::string& header, const std::string& url) {
    // FFmpeg wants each extra header ended by CRLF. The csv form without a section name prints one
    // bare codec per line, so the direct check also fixes the order, video before audio.
    return run({"ffprobe", "-v", "error", "-headers", header + "\r\n", "-show_entries", "stream=codec_name", "-of",
                "csv=p=0", url});
  };
  auto direct = probe(w.bearer(), w.media_url());
  EXPECT_TRUE(direct.success()) << direct.error_output;
  EXPECT_EQ(direct.output, "h264\naac\n");
  // The same URL with a wrong token must fail because of access, which the 401 in ffprobe's error
  // output confirms.
  auto refused = probe("Authorization: Bearer wrong", w.media_url());
  EXPECT_FALSE(refused.success());
  EXPECT_NE(refused.error_output.find("401"), std::string::npos) << refused.error_output;

  const std::string id = w.start_stream();
  ASSERT_FALSE(id.empty());
  // The cookie's name includes the server's port, and its value is the same control capability
  // that the Bearer header carries.
  const std::string cookie =
      "Cookie: velmarin_access_" + std::to_string(w.fixture.port) + "=" + w.fixture.state.capabilities.control_capability;
  auto hls = probe(cookie, w.fixture.url("/stream/" + id + "/master.m3u8"));
  EXPECT_TRUE(hls.success()) << hls.error_output;
  // The output is searched rather than compared whole, so codecs listed more than once or in
  // another order still pass.
  EXPECT_NE(hls.output.find("h264"), std::string::npos) << hls.output;
  EXPECT_NE(hls.output.find("aac"), std::string::npos) << hls.output;
}

TEST(RoutesClients, GstreamerReadsCastRoutes) {
  VM_REQUIRE_PROGRAM("gst-launch-1.0");
  ClientWorld w;
  // The pipeline reads the URL to its end and drops the data, so success means that the HTTP read
  // completed, not that the media decodes. No header or cookie is given; access rests on the path
  // alone.
  auto gst = [&](const std::string& url) {
    return run({"gst-launch-1.0", "-q", "souphttpsrc", "location=" + url, "!", "fakesink"});
  };
  auto file = gst(w.cast_media_url());
  EXPECT_TRUE(file.success()) << file.output << file.error_output;

  // The control capability is valid elsewhere but must not open a cast route, which takes the
  // media capability.
  const std::string wrong = w.fixture.url("/cast-media/" + w.fixture.state.capabilities.control_capability +
                                          encode_path(w.source.string()));
  auto refused = gst(wrong);
  EXPECT_FALSE(refused.success());

  const std::string id = w.start_stream();
  ASSERT_FALSE(id.empty());
  // Fetches just the playlist text: nothing in this pipeline parses it, so no segment is
  // requested.
  auto playlist = gst(w.fixture.url("/cast-stream/" + w.fixture.state.capabilities.media_capability + "/" + id +
                                    "/master.m3u8"));
  EXPECT_TRUE(playlist.success()) << playlist.output << playlist.error_output;
}

}  // namespace
}  // namespace vm::test
