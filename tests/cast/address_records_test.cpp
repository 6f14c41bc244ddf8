// Renderer addresses and the shared session steps.
#include <gtest/gtest.h>

#include "cast/address.h"
#include "cast/session_records.h"
#include "global_state/sse_bus.h"
#include "library/catalog.h"
#include "support/test_env.h"

namespace vm {
namespace {

// A nullopt in expected means the text must be refused, so accepted and refused inputs share one
// table.
struct SplitCase {
  const char* text;
  std::optional<HostPort> expected;
};

// The host is what stands before the last colon, so "fe80::1:8009" gives host "fe80::1" and port
// 8009, and brackets stay part of the host. An empty host passes. The port may carry one leading
// plus and leading zeros ("007" is 7) and must lie in 0 to 65535; a space, a sign without digits
// or a trailing letter refuses the whole text.
TEST(SplitHostPort, SplitsAtTheLastColonAndAcceptsOnlyAPortNumber) {
  const SplitCase cases[] = {
      {"192.168.1.20:8009", HostPort{.host = "192.168.1.20", .port = 8009}},
      {"10.0.0.5:+7000", HostPort{.host = "10.0.0.5", .port = 7000}},
      {":80", HostPort{.host = "", .port = 80}},
      {"host:0", HostPort{.host = "host", .port = 0}},
      {"host:65535", HostPort{.host = "host", .port = 65535}},
      {"fe80::1:8009", HostPort{.host = "fe80::1", .port = 8009}},
      {"[::1]:8009", HostPort{.host = "[::1]", .port = 8009}},
      {"host:007", HostPort{.host = "host", .port = 7}},
      {"192.168.1.20", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:99999999999999999999", std::nullopt},
      {"host:", std::nullopt},
      {"host:+", std::nullopt},
      {"host:++1", std::nullopt},
      {"host:-1", std::nullopt},
      {"host: 80", std::nullopt},
      {"host:80 ", std::nullopt},
      {"host:8a", std::nullopt},
      {"", std::nullopt},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = split_host_port(c.text);
    // Must come before the comparison: once both sides agree on having a value, a filled got means
    // expected can be dereferenced too.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

TEST(ParseDeviceAddr, GivesHostAndPortOrBadAddressWithTheWholeText) {
  CastDevice d;
  d.address = "10.1.2.3:8009";
  auto ok = parse_device_addr(d);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (HostPort{.host = "10.1.2.3", .port = 8009}));
  // The base URL is built from the parsed parts, which shows that splitting and joining keep the
  // address intact.
  EXPECT_EQ(device_base_url(ok->host, ok->port), "http://10.1.2.3:8009");

  d.address = "10.1.2.3";
  auto bad = parse_device_addr(d);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, CastError::Kind::Protocol);
  EXPECT_EQ(bad.error().text(), "bad address: 10.1.2.3");
}

// A spawn failure is the one input here that carries its own reason, and that reason must survive
// behind the "spawn ffmpeg: " prefix.
TEST(CastErrorFromHls, MapsEveryKind) {
  struct Case {
    HlsError in;
    CastError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {HlsError::busy(), CastError::Kind::Busy, "transcode queue is full"},
      {HlsError::not_streamable(), CastError::Kind::NotStreamable, "movie cannot be streamed to this device"},
      {HlsError::transcode_disabled(), CastError::Kind::Unsupported,
       "unsupported: Hardware-accelerated transcoding is off — turn it on in the app, then cast"},
      {HlsError::spawn("No such file or directory"), CastError::Kind::Protocol,
       "spawn ffmpeg: No such file or directory"},
      {HlsError::timeout(), CastError::Kind::Timeout, "transcode timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CastError e = cast_error_from_hls(c.in);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST(PublishCastState, SendsOneCastEventWithTheNineKeys) {
  SseBus bus;
  // Subscribing comes before publishing, so the event is already queued for the receive below,
  // which does not wait.
  auto rx = bus.subscribe();
  CastState s;
  s.device_id = "dlna:http://10.0.0.2/d.xml";
  s.movie_id = 4;
  s.playing = true;
  s.position_secs = 12.5;
  publish_cast_state(bus, s);
  BusMessage m = rx.try_receive();
  // Fatal on purpose, because the next check dereferences the text.
  ASSERT_EQ(m.kind, BusMessage::Kind::Text);
  // The comparison is of the whole string, so it also fixes the key order, null for unset fields,
  // and a decimal point on whole numbers such as 1.0.
  EXPECT_EQ(*m.text,
            R"({"type":"cast","deviceId":"dlna:http://10.0.0.2/d.xml","deviceName":null,"movieId":4,"episode":0,)"
            R"("title":null,"playing":true,"positionSecs":12.5,"volume":1.0,"mode":null})");
  EXPECT_EQ(rx.try_receive().kind, BusMessage::Kind::Empty);
  EXPECT_EQ(write_cast_state(CastState{}),
            R"({"deviceId":null,"deviceName":null,"movieId":null,"episode":0,"title":null,"playing":false,)"
            R"("positionSecs":0.0,"volume":1.0,"mode":null})");
}

TEST(SaveCastProgress, WritesThePositionOrLogsOneLineAndGoesOn) {
  auto conn = open_catalog(test::make_temp_dir("db") + "/library.db");
  ASSERT_TRUE(conn.ok()) << conn.error().chain();
  auto db = std::make_shared<Database>(std::move(conn).value());
  // The movie row needs place 1 to exist, and the progress write for movie 7 needs the movie row.
  ASSERT_TRUE(with_catalog(db, [](db::Connection& c) {
                return c.exec("INSERT INTO place (id, path) VALUES (1, '/m');"
                              "INSERT INTO movie (id, relative_path, place_id) VALUES (7, 'a.mp4', 1)");
              }).ok());

  // Both saves run under one capture. The exact comparison below then proves that the good write
  // logs nothing and the refused one logs a single line.
  testing::internal::CaptureStderr();
  save_cast_progress(db, 7, 2, 61.5);
  save_cast_progress(db, 99, 0, 5.0);  // no such movie: the foreign key refuses it
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "cast progress write failed: FOREIGN KEY constraint failed\n");

  // The lock was released: the next user takes it at once.
  EXPECT_TRUE(try_with_catalog(*db, [](db::Connection& c) {
    auto rows = c.prepare("SELECT movie_id, episode, position_secs FROM progress");
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(*rows->step());
    EXPECT_EQ(*rows->get_i64(0), 7);
    EXPECT_EQ(*rows->get_i64(1), 2);
    EXPECT_EQ(*rows->get_f64(2), 61.5);
    // A second row would mean that the refused write for movie 99 had left something behind.
    EXPECT_FALSE(*rows->step());
  }));
}

}  // namespace
}  // namespace vm
