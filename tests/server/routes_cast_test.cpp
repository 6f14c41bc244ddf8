// The cast routes through the real LAN server, over the hub with a recording device
// commander.
#include <gtest/gtest.h>

#include "cast/hub_fixture.h"
#include "global_state/lan_address.h"
#include "server/routes_fixture.h"

namespace vm::test {
namespace {

// The id that the requests send: the protocol prefix followed by the same location that CastRoutes
// gives to make_device. The two must stay equal, or the rows would answer deviceNotFound.
const std::string kDlna = "dlna:http://10.0.0.9:49152/desc.xml";

// One place, one movie with a single episode and one known device, with the hub's commands going
// to a recorder instead of a renderer.
struct CastRoutes : ::testing::Test {
  CastRoutes() {
    f.state.hub->use_commander(commander);
    // No route towards the test's device: the media URL falls back to the LAN address.
    f.state.hub->use_route_lookup([](Ipv4) { return std::optional<Ipv4>(); });
    f.exec("INSERT INTO place (id, path) VALUES (1, '/srv/films')");
    // The episode path is relative to the movie's folder, so episode 1 is /srv/films + /The Show +
    // /s01e01.mkv, which the expected Load URL carries with its space as %20. Episode 4 of the
    // same movie does not exist.
    f.exec("INSERT INTO movie (id, title, relative_path, place_id, children_json) "
           "VALUES (2, 'The Show', '/The Show', 1, '[\"/s01e01.mkv\"]')");
    CastDevice d = make_device(CastProtocol::Dlna, "http://10.0.0.9:49152/desc.xml", "Living room");
    f.state.hub->add_device(d);
  }
  // Sends the JSON content type that the cast routes ask for; the row with a text body goes around
  // this helper to get its 415.
  HttpReply post(std::string_view route, std::string_view body) {
    return f.request("POST", route, {{"Content-Type", "application/json"}}, body);
  }
  RoutesFixture f;
  // The test keeps its own pointer to the commander it gives to the hub, to read the recorded
  // commands and to set refusals.
  std::shared_ptr<RecordingCommander> commander = std::make_shared<RecordingCommander>();
};

// Wraps ready-made JSON members in the device's fields. Answers are compared as exact text, so the
// order of members and the form of numbers (0.0, not 0) matter.
std::string session(const std::string& members) {
  return "{\"deviceId\":\"" + kDlna + "\",\"deviceName\":\"Living room\"," + members + "}";
}

// The rows share one hub and run in order, each starting from the state the previous ones left.
// The volume 0.35 set in one row is still there after the seek, the pause and the stop, so moving
// or removing a row changes what later rows must expect.
TEST_F(CastRoutes, StatusesBodiesAndCommands) {
  const std::string media = f.state.capabilities.media_capability;
  const auto lan = lan_address(*f.state.control);
  ASSERT_TRUE(lan);
  const std::string load = kDlna + " Load http://" + lan->text() + "/cast-media/" + media +
                           "/srv/films/The%20Show/s01e01.mkv The Show";
  // Ends with a comma because the position, volume and mode follow it in each row.
  const std::string playing_members = "\"movieId\":2,\"episode\":1,\"title\":\"The Show\",\"playing\":true,";
  struct Case {
    const char* name;
    std::string method, route, body;
    int status;
    std::string answer;  // "" when only the status matters (framework answers)
    std::vector<std::string> commands;
  } const cases[] = {
      {"state before any cast", "GET", "/api/cast/state", "", 200,
       "{\"deviceId\":null,\"deviceName\":null,\"movieId\":null,\"episode\":0,\"title\":null,\"playing\":false,"
       "\"positionSecs\":0.0,\"volume\":1.0,\"mode\":null}",
       {}},
      {"select of an unknown device", "POST", "/api/cast/select", "{\"deviceId\":\"dlna:x\"}", 404,
       "{\"kind\":\"deviceNotFound\",\"id\":\"dlna:x\"}", {}},
      {"play without movieId", "POST", "/api/cast/play", "{\"deviceId\":\"" + kDlna + "\"}", 422, "", {}},
      {"play of an episode that does not exist", "POST", "/api/cast/play",
       "{\"deviceId\":\"" + kDlna + "\",\"movieId\":2,\"episode\":4}", 404,
       "{\"kind\":\"episodeNotFound\",\"movieId\":2,\"episode\":4}", {}},
      {"play without episode records the first", "POST", "/api/cast/play",
       "{\"deviceId\":\"" + kDlna + "\",\"movieId\":2}", 200,
       session(playing_members + "\"positionSecs\":0.0,\"volume\":1.0,\"mode\":\"direct\""), {load}},
      {"seek with only the device seeks to 0", "POST", "/api/cast/seek", "{\"deviceId\":\"" + kDlna + "\"}", 200,
       session(playing_members + "\"positionSecs\":0.0,\"volume\":1.0,\"mode\":\"direct\""), {kDlna + " Seek 0"}},
      {"volume ignores positionSecs", "POST", "/api/cast/volume",
       "{\"deviceId\":\"" + kDlna + "\",\"level\":0.35,\"positionSecs\":99}", 200,
       session(playing_members + "\"positionSecs\":0.0,\"volume\":0.35,\"mode\":\"direct\""), {kDlna + " Volume 0.35"}},
      {"seek ignores level", "POST", "/api/cast/seek", "{\"deviceId\":\"" + kDlna + "\",\"positionSecs\":12.5,\"level\":1}",
       200, session(playing_members + "\"positionSecs\":12.5,\"volume\":0.35,\"mode\":\"direct\""),
       {kDlna + " Seek 12.5"}},
      {"pause with deviceId null", "POST", "/api/cast/pause", "{\"deviceId\":null}", 422, "", {}},
      {"seek with positionSecs null", "POST", "/api/cast/seek", "{\"deviceId\":\"" + kDlna + "\",\"positionSecs\":null}",
       422, "", {}},
      {"a text body", "POST", "/api/cast/stop", "", 415, "", {}},
      {"pause", "POST", "/api/cast/pause", "{\"deviceId\":\"" + kDlna + "\"}", 200,
       session("\"movieId\":2,\"episode\":1,\"title\":\"The Show\",\"playing\":false,\"positionSecs\":12.5,"
               "\"volume\":0.35,\"mode\":\"direct\""),
       {kDlna + " Pause"}},
      {"state after the pause", "GET", "/api/cast/state", "", 200,
       session("\"movieId\":2,\"episode\":1,\"title\":\"The Show\",\"playing\":false,\"positionSecs\":12.5,"
               "\"volume\":0.35,\"mode\":\"direct\""),
       {}},
      {"stop", "POST", "/api/cast/stop", "{\"deviceId\":\"" + kDlna + "\"}", 200,
       "{\"deviceId\":null,\"deviceName\":null,\"movieId\":null,\"episode\":0,\"title\":null,\"playing\":false,"
       "\"positionSecs\":0.0,\"volume\":0.35,\"mode\":null}",
       {kDlna + " Stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty body in a POST row stands for the request with a plain text body "x"; GET rows are
    // told apart by their method before that.
    HttpReply r = c.method == "GET" ? f.request("GET", c.route)
                  : c.body.empty()  ? f.request("POST", c.route, {{"Content-Type", "text/plain"}}, "x")
                                    : post(c.route, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    }
    // Taking the commands after each row leaves the list empty for the next one. It also shows
    // that rejected requests, such as the 404 and 422 rows, sent nothing to the device.
    EXPECT_EQ(commander->take(), c.commands);
  }
  // The saved progress outlives the session: the stop answer reports position 0.0, yet the record
  // keeps the 12.5 of the last seek. The episode is 1 although the play request named none.
  EXPECT_EQ(f.query_text("SELECT movie_id || ':' || episode || ':' || position_secs FROM progress"), "2:1:12.5");
}

// No session is started here, yet the pause still reaches the device, whose refusal comes back as
// 502 with the protocol error as JSON.
TEST_F(CastRoutes, ErrorsOfTheRendererAndTheServer) {
  commander->refuse_with(CastError::protocol("Pause -> HTTP 500 Internal Server Error"));
  HttpReply refused = post("/api/cast/pause", "{\"deviceId\":\"" + kDlna + "\"}");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "{\"kind\":\"protocol\",\"message\":\"Pause -> HTTP 500 Internal Server Error\"}");
  // Lifts the refusal, so that the next failure can come only from the missing address.
  commander->refuse_with(std::nullopt);
  // The running record cleared while the listener still serves: no LAN address.
  f.state.control->clear();
  HttpReply stopped = post("/api/cast/play", "{\"deviceId\":\"" + kDlna + "\",\"movieId\":2}");
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.body, "{\"kind\":\"serverNotRunning\"}");
  // The last argument leaves out the access credentials. The device is unknown too, so 401 rather
  // than 404 shows that access is decided first.
  HttpReply anonymous =
      f.request("POST", "/api/cast/stop", {{"Content-Type", "application/json"}}, "{\"deviceId\":\"x\"}", false);
  EXPECT_EQ(anonymous.status, 401);
  // A single take covers the whole test: the refused Pause was recorded, while the play without an
  // address and the request without access produced no command.
  EXPECT_EQ(commander->take(), std::vector<std::string>{kDlna + " Pause"});
}

}  // namespace
}  // namespace vm::test
