// Stream start and the HLS file routes with real ffmpeg sessions on a generated clip:
// start and reuse, the error answers, the busy table, and the session's files with
// their content types, confinement, ranges and the capability route.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "media/clips.h"
#include "media/hls_sessions.h"
#include "server/routes_fixture.h"
#include "support/test_env.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;

struct StreamWorld : HlsRoutesWorld {
  // Movies 1..3 play the remux clip, 4 is marked direct, 5 and 7 transcode; 6 is a series.
  void seed() {
    // One clip under a name per title: a place holds each relative path once.
    const fs::path source = clip({"stream.mkv"});
    // Long enough that its conversion still runs when the next title is asked for.
    const fs::path converted = clip({.file_name = "long.mkv", .seconds = 60, .size = "1280x720"});
    const std::string dir = make_temp_dir("titles");
    fixture.add_place(dir);
    for (int id = 1; id <= 7; ++id) {
      const std::string name = "/m" + std::to_string(id) + ".mkv";
      const char* play = id <= 3 ? "remux" : id == 4 ? "direct" : "transcode";
      fs::create_symlink(std::string_view(play) == "transcode" ? converted : source, dir + name);
      fixture.exec("INSERT INTO movie (id, title, relative_path, place_id, playability) VALUES (" +
                   std::to_string(id) + ", 'm', '" + name + "', 1, '" + play + "')");
    }
    fixture.exec("UPDATE movie SET children_json = '[\"/m6.mkv\"]', relative_path = '' WHERE id = 6");
  }
  HttpReply post(const std::string& body, bool bearer = true, const char* source = nullptr) {
    return fixture.request("POST", "/api/stream", {{"Content-Type", "application/json"}}, body, bearer, source);
  }
  // A start from the phone at `source` that must succeed, and that phone's first fetch of
  // the playlist; the session id.
  std::string play(const std::string& body, const char* source) {
    auto started = post(body, true, source);
    EXPECT_EQ(started.status, 200) << body << " from " << source << ": " << started.body;
    if (started.status != 200) return {};
    const auto info = nlohmann::json::parse(started.body);
    EXPECT_EQ(fetch(info.at("playlistUrl"), source), 200);
    return info.at("sessionId");
  }
  int fetch(const std::string& target, const char* source) {
    return fixture.request("GET", target, {}, std::nullopt, true, source).status;
  }
};

// The ffmpeg that writes a session's folder, found by its command line; 0 when none runs.
pid_t ffmpeg_of(const std::string& session_id) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(e.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("/" + session_id + "/master.m3u8") != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

TEST(RoutesStream, StartReuseAndFiles) {
  VM_REQUIRE_PROGRAM("ffmpeg");
  StreamWorld w;
  w.seed();
  // A remux is made whatever the switch says.
  w.fixture.exec("INSERT INTO config (key, value) VALUES ('hw_accel', 'off')");
  auto started = w.post(R"({"movieId":1})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.header("content-type").value_or("-"), "application/json");
  auto info = nlohmann::json::parse(started.body);
  const std::string id = info.at("sessionId");
  EXPECT_EQ(started.body, R"({"sessionId":")" + id + R"(","playlistUrl":"/stream/)" + id + R"(/master.m3u8"})");
  EXPECT_EQ(nlohmann::json::parse(w.post(R"({"movieId":1,"t":0.5})").body).at("sessionId"), id);

  const std::string base = "/stream/" + id + "/";
  auto playlist = w.fixture.request("GET", base + "master.m3u8");
  ASSERT_EQ(playlist.status, 200);
  EXPECT_EQ(playlist.header("content-type").value_or("-"), "application/vnd.apple.mpegurl");
  EXPECT_TRUE(playlist.body.starts_with("#EXTM3U")) << playlist.body;

  // The files the playlist names, as a player would find them.
  std::string segment;
  std::string init;
  const std::string dir = w.hls.root() + "/" + id;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.ends_with(".m4s") && segment.empty()) segment = n;
    if (n.ends_with(".mp4")) init = n;
  }
  ASSERT_FALSE(segment.empty());
  ASSERT_FALSE(init.empty());
  const std::string media = w.fixture.state.capabilities.media_capability;
  const std::string control = w.fixture.state.capabilities.control_capability;

  struct Row {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool bearer;
    int status;
    std::optional<std::string> content_type;
  };
  const std::vector<Row> rows = {
      {"init segment", base + init, {}, true, 200, "video/mp4"},
      {"media segment", base + segment, {}, true, 200, "video/mp4"},
      {"ranged segment", base + segment, {{"Range", "bytes=0-99"}}, true, 206, "video/mp4"},
      {"log keeps the guessed type", base + "ffmpeg.log", {}, true, 200, "application/octet-stream"},
      {"without access", base + "master.m3u8", {}, false, 401, std::nullopt},
      {"cookie", base + "master.m3u8", {{"Cookie", "velmarin_access_" + std::to_string(w.fixture.port) + "=" + control}}, false, 200,
       "application/vnd.apple.mpegurl"},
      {"unknown session", "/stream/nope/master.m3u8", {}, true, 404, std::nullopt},
      {"dot-dot out of the session", base + "..%2F..%2Fx", {}, true, 403, std::nullopt},
      {"absolute file path", base + "%2Fetc%2Fhostname", {}, true, 403, std::nullopt},
      {"not written yet", base + "seg99999.m4s", {}, true, 403, std::nullopt},
      {"the session directory", base + ".", {}, true, 404, std::nullopt},
      {"cast stream with the media capability", "/cast-stream/" + media + "/" + id + "/master.m3u8", {}, false,
       200, "application/vnd.apple.mpegurl"},
      {"cast stream with the control capability", "/cast-stream/" + control + "/" + id + "/master.m3u8", {}, false,
       401, std::nullopt},
      {"cast stream wrong capability, unknown session", "/cast-stream/" + control + "/nope/master.m3u8", {}, false,
       401, std::nullopt},
      {"cast stream unknown session", "/cast-stream/" + media + "/nope/master.m3u8", {}, false, 404, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = w.fixture.request("GET", row.target, row.headers, std::nullopt, row.bearer);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    if (row.content_type) { EXPECT_EQ(reply.header("content-type").value_or("-"), *row.content_type); }
    if (row.status == 403 || row.status == 404) { EXPECT_EQ(reply.body, ""); }
    if (row.status == 206) {
      EXPECT_EQ(reply.body.size(), 100u);
      EXPECT_TRUE(reply.header("content-range").value_or("").starts_with("bytes 0-99/"));
    }
  }
  auto whole = w.fixture.request("GET", base + segment);
  auto part = w.fixture.request("GET", base + segment, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.body, whole.body.substr(0, 100));

  // A start 0.75 s or more away is another session.
  auto later = w.post(R"({"movieId":1,"t":1.0})");
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_NE(nlohmann::json::parse(later.body).at("sessionId"), id);
}

TEST(RoutesStream, ErrorAnswers) {
  VM_REQUIRE_PROGRAM("ffmpeg");
  StreamWorld w;
  w.seed();
  w.fixture.exec("INSERT INTO config (key, value) VALUES ('hw_accel', 'off')");
  struct Row {
    const char* name;
    std::string body;
    int status;
    std::string expect;  // exact, or a prefix for the plain-text rejections
    std::string content_type = "application/json";
  };
  const std::vector<Row> rows = {
      {"movie not in the catalog", R"({"movieId":99})", 404, R"({"id":99,"kind":"movieNotFound"})"},
      {"episode past the list", R"({"movieId":6,"episode":3})", 404,
       R"({"episode":3,"kind":"episodeNotFound","movieId":6})"},
      {"negative episode", R"({"movieId":6,"episode":-1})", 404,
       R"({"episode":-1,"kind":"episodeNotFound","movieId":6})"},
      {"episode of a single movie", R"({"movieId":1,"episode":1})", 404,
       R"({"episode":1,"kind":"episodeNotFound","movieId":1})"},
      {"direct title", R"({"movieId":4})", 400, R"({"kind":"notStreamable"})"},
      {"transcode with the switch off", R"({"movieId":5})", 409, R"({"kind":"transcodeDisabled"})"},
      {"no movieId", R"({"t":1})", 422, "Failed to deserialize the JSON body into the target type: missing field",
       "text/plain; charset=utf-8"},
      {"movieId twice", R"({"movieId":1,"movieId":2})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field", "text/plain; charset=utf-8"},
      {"t as text", R"({"movieId":1,"t":"0"})", 422, "Failed to deserialize the JSON body into the target type: ",
       "text/plain; charset=utf-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = w.post(row.body);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    EXPECT_TRUE(reply.body.starts_with(row.expect)) << reply.body;
    if (row.content_type == "application/json") { EXPECT_EQ(reply.body, row.expect); }
    EXPECT_EQ(reply.header("content-type").value_or("-"), row.content_type);
  }
  EXPECT_EQ(w.post(R"({"movieId":1})", false).status, 401);
  auto plain = w.fixture.request("POST", "/api/stream", {{"Content-Type", "text/plain"}}, R"({"movieId":1})");
  EXPECT_EQ(plain.status, 415);
  EXPECT_TRUE(w.hls.session_ids().empty()) << "no failed start leaves a session";
}

TEST(RoutesStream, ThirdTitleIsBusy) {
  VM_REQUIRE_PROGRAM("ffmpeg");
  StreamWorld w;
  w.seed();
  // Two phones play; a third asks for another title.
  auto first = w.post(R"({"movieId":1})", true, "127.0.0.2");
  ASSERT_EQ(first.status, 200) << first.body;
  auto second = w.post(R"({"movieId":2})", true, "127.0.0.3");
  ASSERT_EQ(second.status, 200) << second.body;
  // Both played: their playlists fetched just now, however long the starts took.
  for (const auto& [started, phone] : {std::pair{first, "127.0.0.2"}, std::pair{second, "127.0.0.3"}}) {
    const std::string playlist = nlohmann::json::parse(started.body).at("playlistUrl");
    ASSERT_EQ(w.fetch(playlist, phone), 200);
  }
  auto third = w.post(R"({"movieId":3})", true, "127.0.0.4");
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.body, R"({"kind":"busy"})");
}

// A phone that opens another title leaves the conversion it watched: that ffmpeg has
// ended before the new title's playlist is answered, so the two do not share the cores. A
// session another phone still fetches from stays.
TEST(RoutesStream, APhoneThatStartsAnotherTitleStopsTheConversionItLeaves) {
  VM_REQUIRE_PROGRAM("ffmpeg");
  StreamWorld w;
  w.seed();
  const char* a = "127.0.0.2";
  const char* b = "127.0.0.3";
  const std::string left = w.play(R"({"movieId":5})", a);
  const std::string other = w.play(R"({"movieId":1})", b);
  ASSERT_FALSE(left.empty());
  ASSERT_FALSE(other.empty());
  const pid_t left_ffmpeg = ffmpeg_of(left);
  ASSERT_NE(left_ffmpeg, 0) << "the whole clip was converted before its ffmpeg was looked for";

  const std::string next = w.play(R"({"movieId":7})", a);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(::kill(left_ffmpeg, 0), -1) << "the left conversion still runs after the next title answered";
  std::vector<std::string> ids = w.hls.session_ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{other, next}));
  EXPECT_EQ(w.fetch("/stream/" + left + "/master.m3u8", a), 404);

  // Phone b watches the next title too, then opens another: its own remux stops, the
  // session phone a fetches from stays.
  ASSERT_EQ(w.fetch("/stream/" + next + "/master.m3u8", b), 200);
  ASSERT_EQ(w.fetch("/stream/" + next + "/master.m3u8", a), 200);
  const std::string third = w.play(R"({"movieId":2})", b);
  ASSERT_FALSE(third.empty());
  ids = w.hls.session_ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{next, third}));
}

TEST(RoutesStream, PlayabilityFailureIsInternal) {
  StreamWorld w;
  w.fixture.add_place("/nowhere");
  // No stored decision, and a file that ffprobe cannot read.
  w.fixture.exec("INSERT INTO movie (id, title, relative_path, place_id) VALUES (1, 'x', '/gone.mkv', 1)");
  auto reply = w.post(R"({"movieId":1})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"kind":"spawn","message":"internal error"})");
  auto play = w.fixture.request("GET", "/api/playability/1");
  EXPECT_EQ(play.status, 500);
  EXPECT_EQ(play.body, "internal error");
}

}  // namespace
}  // namespace vm::test
