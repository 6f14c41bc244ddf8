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
  const auto slash = clip.rfind('/');
  const std::string dir = clip.substr(0, slash);
  f.exec("INSERT INTO place (id, path) VALUES (1, '" + dir + "')");
  // Stored decisions: only the remux needs a real file.
  f.exec("INSERT INTO movie (id, title, relative_path, place_id, playability) VALUES "
         "(1, 'Direct', '/direct film.mp4', 1, 'direct'), (2, 'Remux', '" + clip.substr(slash) + "', 1, 'remux'), "
         "(3, 'Transcode', '/t.mkv', 1, 'transcode')");
  f.add_device(test::make_device(CastProtocol::Chromecast, "10.0.0.7:8009", "Kitchen"));
  f.exec("INSERT INTO config (key, value) VALUES ('hw_accel', 'off')");
  auto play = [&](int64_t movie) {
    return f.run(f.hub->play(f.db, f.bus, kChromecast, movie, 0, kServer, "cap"));
  };

  auto direct = play(1);
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  EXPECT_EQ(direct->mode, "direct");
  EXPECT_EQ(f.commander->take(),
            std::vector<std::string>{kChromecast + " Load " + cast_media_url(kServer, "cap", dir + "/direct film.mp4") +
                                     " Direct"});

  auto transcode = play(3);
  ASSERT_FALSE(transcode.ok());
  EXPECT_EQ(transcode.error().json(),
            "{\"kind\":\"unsupported\",\"message\":\"Hardware-accelerated transcoding is off \xE2\x80\x94 turn it on "
            "in the app, then cast\"}");
  EXPECT_TRUE(f.commander->take().empty());
  EXPECT_EQ(f.hub->snapshot().title, "Direct");

  auto remux = play(2);
  ASSERT_TRUE(remux.ok()) << remux.error().text();
  EXPECT_EQ(remux->mode, "remux");
  const auto ids = hls_sessions().session_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(f.commander->take(),
            std::vector<std::string>{kChromecast + " Load http://10.0.0.5:6600/cast-stream/cap/" + ids[0] +
                                     "/master.m3u8 Remux"});
  stop_all_hls_sessions();
}

}  // namespace
}  // namespace vm
