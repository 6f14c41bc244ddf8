// What a Chromecast play sends, by the title's playability, with real ffmpeg making
// the HLS stream.
#include <gtest/gtest.h>

#include "cast/cast_url.h"
#include "hub_fixture.h"
#include "media/clips.h"

namespace vm {
namespace {

using test::HubFixture;

const SocketAddrV4 kServer{.ip = Ipv4{.host_order = (10u << 24) | 5}, .port = 6600};
const std::string kChromecast = "chromecast:10.0.0.7:8009";

TEST(CastHubChromecast, PlayabilityDecidesTheUrlAndMode) {
  VM_REQUIRE_PROGRAM("ffmpeg");
  HubFixture f;
  const std::string clip = test::clip({"cast remux.mkv"});
  // The clip's path is cut at its last slash. The folder becomes the place and the rest, with its
  // leading slash, the movie's relative path, so joining the two gives the real file again.
  const auto slash = clip.rfind('/');
  const std::string dir = clip.substr(0, slash);
  f.exec("INSERT INTO place (id, path) VALUES (1, '" + dir + "')");
  // Stored decisions: only the remux needs a real file.
  f.exec("INSERT INTO movie (id, title, relative_path, place_id, playability) VALUES "
         "(1, 'Direct', '/direct film.mp4', 1, 'direct'), (2, 'Remux', '" + clip.substr(slash) + "', 1, 'remux'), "
         "(3, 'Transcode', '/t.mkv', 1, 'transcode')");
  f.add_device(test::make_device(CastProtocol::Chromecast, "10.0.0.7:8009", "Kitchen"));
  // With this setting off the transcode title is refused, while the direct and remux titles are
  // not affected by it.
  f.exec("INSERT INTO config (key, value) VALUES ('hw_accel', 'off')");
  auto play = [&](int64_t movie) {
    return f.run(f.hub->play(f.db, f.bus, kChromecast, movie, 0, kServer, "cap"));
  };

  auto direct = play(1);
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  EXPECT_EQ(direct->mode, "direct");
  // Taking the commands also empties the record, so each later check sees only what its own play
  // sent.
  EXPECT_EQ(f.commander->take(),
            std::vector<std::string>{kChromecast + " Load " + cast_media_url(kServer, "cap", dir + "/direct film.mp4") +
                                     " Direct"});

  auto transcode = play(3);
  ASSERT_FALSE(transcode.ok());
  EXPECT_EQ(transcode.error().json(),
            "{\"kind\":\"unsupported\",\"message\":\"Hardware-accelerated transcoding is off \xE2\x80\x94 turn it on "
            "in the app, then cast\"}");
  // A refused play must not reach the renderer nor disturb the session: the title from the first
  // play is still there.
  EXPECT_TRUE(f.commander->take().empty());
  EXPECT_EQ(f.hub->snapshot().title, "Direct");

  auto remux = play(2);
  ASSERT_TRUE(remux.ok()) << remux.error().text();
  EXPECT_EQ(remux->mode, "remux");
  // The session id is part of the URL and not known beforehand, so it is read back. Finding
  // exactly one also shows that neither the direct play nor the refused transcode opened a stream.
  const auto ids = hls_sessions().session_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(f.commander->take(),
            std::vector<std::string>{kChromecast + " Load http://10.0.0.5:6600/cast-stream/cap/" + ids[0] +
                                     "/master.m3u8 Remux of 2"});
  // The stream sessions are held outside the fixture, so its destructor does not end them.
  stop_all_hls_sessions();
}

// An episode's duration is its own file's, probed at play: one saved within 10 s of its
// end was watched and starts from the beginning, one saved before that resumes.
TEST(CastHubChromecast, EpisodesStartByTheirOwnDuration) {
  VM_REQUIRE_PROGRAM("ffmpeg");
  VM_REQUIRE_PROGRAM("ffprobe");
  HubFixture f;
  const std::string one = test::clip({.file_name = "ep one.mkv", .seconds = 240, .size = "160x90"});
  test::clip({.file_name = "ep two.mkv", .seconds = 240, .size = "160x90"});
  // The series row points at the folder and its list names the files in it. The place is therefore
  // one level higher, and the folder's own name with its leading slash becomes the relative path.
  const std::string folder = one.substr(0, one.rfind('/'));
  const std::string parent = folder.substr(0, folder.rfind('/'));
  f.exec("INSERT INTO place (id, path) VALUES (1, '" + parent + "')");
  // The series row's own duration is not an episode's.
  f.exec("INSERT INTO movie (id, title, relative_path, place_id, duration, children_json) VALUES (1, 'Show', '" +
         folder.substr(parent.size()) + "', 1, 9000, '[\"/ep one.mkv\", \"/ep two.mkv\"]')");
  // With 240 seconds per file, 238 leaves 2 seconds and counts as watched, while 229 leaves 11 and
  // resumes. Measured against the series row's 9000 seconds, both would resume.
  f.exec("INSERT INTO progress (movie_id, episode, position_secs) VALUES (1, 1, 238), (1, 2, 229)");
  const std::string kAirplay = "airplay:10.0.0.9:7000";
  f.add_device(test::make_device(CastProtocol::Airplay, "10.0.0.9:7000", "Bedroom"));
  // The episode's file name is added to this by hand, with its space already percent-encoded.
  const std::string base = "Load " + cast_media_url(kServer, "cap", folder);
  const struct {
    int64_t episode;
    std::string load;
    double position;
  } cases[] = {
      {1, base + "/ep%20one.mkv Show of 240", 0.0},
      {2, base + "/ep%20two.mkv Show from 229 of 240", 229.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.episode);
    auto played = f.run(f.hub->play(f.db, f.bus, kAirplay, 1, c.episode, kServer, "cap"));
    ASSERT_TRUE(played.ok()) << played.error().text();
    EXPECT_EQ(played->position_secs, c.position);
    EXPECT_EQ(f.commander->take(), std::vector<std::string>{kAirplay + " " + c.load});
  }
}

}  // namespace
}  // namespace vm
