// The cast commands through the dispatcher, over a real catalog and the hub with a
// recording device commander.
#include <gtest/gtest.h>

#include "cast/hub_fixture.h"
#include "global_state/lan_address.h"
#include "harness.h"
#include "library/catalog_fixture.h"

namespace vm::commands::test {
namespace {

using vm::test::make_device;
using vm::test::RecordingCommander;

// The base constructor has already filled ctx, and commander has its initializer, so this body can
// wire both into the hub and seed the catalog.
struct CastHarness : Harness {
  CastHarness() {
    ctx.hub->use_commander(commander);
    // No route towards the test device: the media URL then falls back on the LAN address,
    // whatever this host's routes towards 10.0.0.9 are.
    ctx.hub->use_route_lookup([](Ipv4) { return std::optional<Ipv4>(); });
    vm::test::exec_ok(*ctx.db, "INSERT INTO place (id, path) VALUES (1, '/srv/films')");
    // Two children make episodes 1 and 2 valid and 3 the first one out of range. The file path is
    // joined from three parts: /srv/films, /The Show and /s01e01.mkv.
    vm::test::exec_ok(*ctx.db,
                      "INSERT INTO movie (id, title, relative_path, place_id, children_json) "
                      "VALUES (2, 'The Show', '/The Show', 1, '[\"/s01e01.mkv\",\"/s01e02.mkv\"]')");
    CastDevice d = make_device(CastProtocol::Dlna, "http://10.0.0.9:49152/desc.xml", "Living room");
    ctx.hub->add_device(d);
  }
  // The three strings differ in their letter, so a URL shows which one was used: the media URL
  // must carry the m string.
  void start_server() { ctx.control->set_running({std::string(43, 'c'), std::string(43, 'm'), std::string(43, 'd')}, 6600); }
  std::shared_ptr<RecordingCommander> commander = std::make_shared<RecordingCommander>();
};

// The id is the protocol prefix followed by the description URL that the constructor gave to
// make_device.
const std::string kDlna = "dlna:http://10.0.0.9:49152/desc.xml";

// A known and an unknown device get the same refusal, which shows that the stopped server is
// reported before the device is looked up.
TEST(CastCommands, PlayWhileTheServerIsStoppedAsksNothingOfTheHub) {
  CastHarness h;
  // Subscribed before the calls, so that a message published by them would be waiting in the queue
  // below.
  auto events = h.ctx.bus->subscribe();
  for (const char* id : {"dlna:http://10.0.0.9:49152/desc.xml", "dlna:never-seen"}) {
    EXPECT_EQ(show(h.call("cast_play", "{\"deviceId\":\"" + std::string(id) + "\",\"movieId\":2}")),
              rejected("{\"kind\":\"serverNotRunning\"}"))
        << id;
  }
  EXPECT_TRUE(h.commander->take().empty());
  EXPECT_EQ(events.try_receive().kind, BusMessage::Kind::Empty);
  EXPECT_EQ(h.ctx.hub->snapshot(), CastState{});
}

TEST(CastCommands, AnswersAndRejections) {
  CastHarness h;
  h.start_server();
  // Needs the running server set above; the assertion guards the dereference in url1.
  auto addr = lan_address(*h.ctx.control);
  ASSERT_TRUE(addr);
  const std::string url1 =
      "http://" + addr->text() + "/cast-media/" + std::string(43, 'm') + "/srv/films/The%20Show/s01e01.mkv";
  auto state = [](const std::string& members) { return resolved("{\"deviceId\":\"" + kDlna + "\",\"deviceName\":\"Living room\"," + members + "}"); };
  // Expected for an episode that is absent, null or 0 alike: all three play episode 1 of a movie
  // with children.
  const std::string first = state("\"movieId\":2,\"episode\":1,\"title\":\"The Show\",\"playing\":true,\"positionSecs\":0.0,"
                                  "\"volume\":1.0,\"mode\":\"direct\"");
  // An empty command list means that the renderer must not be contacted. For volume the two
  // columns differ on purpose: the commander gets the level as sent, 1.5 or -2, while the state
  // holds it limited to 1.0 or 0.0.
  struct Case {
    const char* name;
    std::string args;
    std::string answer;
    std::vector<std::string> commands;
  } const cases[] = {
      {"cast_play", "{\"deviceId\":\"" + kDlna + "\",\"movieId\":2}", first, {kDlna + " Load " + url1 + " The Show"}},
      {"cast_play", "{\"deviceId\":\"" + kDlna + "\",\"movieId\":2,\"episode\":null}", first,
       {kDlna + " Load " + url1 + " The Show"}},
      {"cast_play", "{\"deviceId\":\"" + kDlna + "\",\"movieId\":2,\"episode\":0}", first,
       {kDlna + " Load " + url1 + " The Show"}},
      {"cast_play", "{\"deviceId\":\"" + kDlna + "\",\"movieId\":2,\"episode\":3}",
       rejected("{\"episode\":3,\"kind\":\"episodeNotFound\",\"movieId\":2}"), {}},
      {"cast_play", "{\"deviceId\":\"" + kDlna + "\",\"movieId\":9}", rejected("{\"id\":9,\"kind\":\"movieNotFound\"}"), {}},
      {"cast_play", "{\"deviceId\":\"" + kDlna + "\",\"movieId\":\"2\"}",
       rejected("\"invalid args `movieId` for command `cast_play`: invalid type: string \\\"2\\\", expected i64\""), {}},
      {"cast_volume", "{\"deviceId\":\"" + kDlna + "\",\"level\":1.5}",
       state("\"movieId\":2,\"episode\":1,\"title\":\"The Show\",\"playing\":true,\"positionSecs\":0.0,"
             "\"volume\":1.0,\"mode\":\"direct\""),
       {kDlna + " Volume 1.5"}},
      {"cast_volume", "{\"deviceId\":\"" + kDlna + "\",\"level\":-2}",
       state("\"movieId\":2,\"episode\":1,\"title\":\"The Show\",\"playing\":true,\"positionSecs\":0.0,"
             "\"volume\":0.0,\"mode\":\"direct\""),
       {kDlna + " Volume -2"}},
      {"cast_volume", "{\"deviceId\":\"" + kDlna + "\"}",
       rejected("\"invalid args `level` for command `cast_volume`: command cast_volume missing required key level\""),
       {}},
      {"cast_seek", "{\"deviceId\":\"" + kDlna + "\",\"positionSecs\":61.25}",
       state("\"movieId\":2,\"episode\":1,\"title\":\"The Show\",\"playing\":true,\"positionSecs\":61.25,"
             "\"volume\":0.0,\"mode\":\"direct\""),
       {kDlna + " Seek 61.25"}},
      {"cast_pause", "{\"deviceId\":\"" + kDlna + "\"}",
       state("\"movieId\":2,\"episode\":1,\"title\":\"The Show\",\"playing\":false,\"positionSecs\":61.25,"
             "\"volume\":0.0,\"mode\":\"direct\""),
       {kDlna + " Pause"}},
      {"cast_stop", "{\"deviceId\":\"" + kDlna + "\"}",
       resolved("{\"deviceId\":null,\"deviceName\":null,\"movieId\":null,\"episode\":0,\"title\":null,"
                "\"playing\":false,\"positionSecs\":0.0,\"volume\":0.0,\"mode\":null}"),
       {kDlna + " Stop"}},
      {"select_device", "{\"deviceId\":\"" + kDlna + "\"}",
       state("\"movieId\":null,\"episode\":0,\"title\":null,\"playing\":false,\"positionSecs\":0.0,\"volume\":0.0,"
             "\"mode\":null"),
       {}},
      {"cast_stop", "{\"deviceId\":\"dlna:gone\"}", rejected("{\"id\":\"dlna:gone\",\"kind\":\"deviceNotFound\"}"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    EXPECT_EQ(show(h.call(c.name, c.args)), c.answer);
    // Taking the record also empties it, so a case sees just the commands it caused itself.
    EXPECT_EQ(h.commander->take(), c.commands);
  }
  // The one row holds the position reached by the seek, 61.25, under movie 2 and episode 1; the
  // repeated loads and the refused calls left no other row.
  EXPECT_EQ(vm::test::query_list(*h.ctx.db, "SELECT movie_id || ':' || episode || ':' || position_secs FROM progress"),
            "2:1:61.25");
}

TEST(CastCommands, RendererRefusalRejectsAndKeepsTheSession) {
  CastHarness h;
  h.start_server();
  // Only the outcome matters here, so the check stops at the prefix. The load has to succeed
  // first, which is why the refusal is armed after it.
  ASSERT_EQ(show(h.call("cast_play", "{\"deviceId\":\"" + kDlna + "\",\"movieId\":2}")).substr(0, 3), "ok ");
  const CastState before = h.ctx.hub->snapshot();
  h.commander->refuse_with(CastError::unsupported("AirPlay classic has no volume control"));
  EXPECT_EQ(show(h.call("cast_volume", "{\"deviceId\":\"" + kDlna + "\",\"level\":0.5}")),
            rejected("{\"kind\":\"unsupported\",\"message\":\"AirPlay classic has no volume control\"}"));
  // The level 0.5 must not reach the state, since the renderer did not take it.
  EXPECT_EQ(h.ctx.hub->snapshot(), before);
}

}  // namespace
}  // namespace vm::commands::test
