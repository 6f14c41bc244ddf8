/*
 * Checks the URLs that a cast device is given to fetch media: how they are encoded and which
 * server address they carry. Media and stream URLs are compared whole against a fixed server and
 * capability, then the segment encoder is run against the server's lenient decoder, so both ends
 * must agree. The last test replaces the route lookup with a lambda, which lets it check the
 * chosen address and the destination asked for without touching the machine's network.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cast/cast_url.h"
#include "core/url.h"

namespace vm {
namespace {

const SocketAddrV4 kServer{.ip = Ipv4{.host_order = (10u << 24) | 5}, .port = 6600};  // 10.0.0.5:6600
// Consists of characters that encoding leaves alone, so it appears unchanged in the expected URLs.
constexpr std::string_view kCap = "Cap-_x";

struct MediaUrlCase {
  std::string_view path;
  std::string_view tail;  // after "http://10.0.0.5:6600/cast-media/Cap-_x"
};

// The path is split at slashes and each piece is encoded by itself. A ".." is dropped without
// removing the piece before it, so "/films/./a/../b.mp4" keeps "a". Each of the two invalid bytes
// becomes its own U+FFFD, written as %EF%BF%BD.
TEST(CastUrl, MediaUrlEncodesEachPieceOfThePath) {
  const MediaUrlCase cases[] = {
      {"/films/My Movie #1.mkv", "/films/My%20Movie%20%231.mkv"},
      {"/films/100%.mp4", "/films/100%25.mp4"},
      {"/films/what?.mp4", "/films/what%3F.mp4"},
      {"/filmer/Amélie.mkv", "/filmer/Am%C3%A9lie.mkv"},
      {"/films/\xff\xfe.mkv", "/films/%EF%BF%BD%EF%BF%BD.mkv"},  // invalid UTF-8 becomes U+FFFD
      {"/films/./a/../b.mp4", "/films/a/b.mp4"},                 // "." and ".." are left out
      {"/films/...mp4", "/films/...mp4"},                        // only exact "." and ".."
      {"//films//b.mp4/", "/films/b.mp4"},                       // empty pieces are left out
      {"/films/a+b;c=d&e,f!(1)'@:~$*.mp4", "/films/a+b;c=d&e,f!(1)'@:~$*.mp4"},  // the segment set stays
      {"/films/tab\there\"<>[]{}|\\^`.mp4", "/films/tab%09here%22%3C%3E%5B%5D%7B%7D%7C%5C%5E%60.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(cast_media_url(kServer, kCap, c.path), "http://10.0.0.5:6600/cast-media/Cap-_x" + std::string(c.tail));
  }
}

// The session goes through the same rules as a path piece, so ".." vanishes and the URL is one
// segment shorter.
TEST(CastUrl, StreamUrlNamesTheSessionPlaylist) {
  struct Case {
    std::string_view session;
    std::string_view url;
  } const cases[] = {
      {"3f2a9c", "http://10.0.0.5:6600/cast-stream/Cap-_x/3f2a9c/master.m3u8"},
      {"a b#", "http://10.0.0.5:6600/cast-stream/Cap-_x/a%20b%23/master.m3u8"},
      {"..", "http://10.0.0.5:6600/cast-stream/Cap-_x/master.m3u8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.session));
    EXPECT_EQ(cast_stream_url(kServer, kCap, c.session), c.url);
  }
}

// Whatever the byte, the server's decoder gives the segment back unchanged.
TEST(CastUrl, EverySegmentDecodesBackOnTheServer) {
  // The byte sits between a letter and a literal "%2F". That percent sign must itself be encoded,
  // or decoding would turn the text into a slash. Bytes from 128 up must come back as they were,
  // unlike in media paths, where invalid UTF-8 is replaced.
  for (int b = 1; b < 256; ++b) {
    std::string segment = "a";
    segment += static_cast<char>(b);
    segment += "%2F";
    const std::string encoded = percent_encode(segment, UrlKeep::Segment);
    EXPECT_EQ(encoded.find('/'), std::string::npos) << b;
    EXPECT_EQ(encoded.find('?'), std::string::npos) << b;
    EXPECT_EQ(encoded.find('#'), std::string::npos) << b;
    EXPECT_EQ(percent_decode_lenient(encoded), segment) << b;
  }
}

// The media URL is built on the address the device can reach: the source of the route
// towards it, not the default route's.
TEST(CastUrl, ServerAddressFollowsTheRouteTowardsTheDevice) {
  const Ipv4 wifi{(192u << 24) | (168u << 16) | (1u << 8) | 20};  // 192.168.1.20
  const Ipv4 loop{0x7f000001};
  struct Case {
    const char* name;
    CastProtocol protocol;
    std::string address;
    std::optional<Ipv4> route_source;
    std::optional<uint32_t> asked;  // the destination the lookup must get
    std::string expected;
  } const cases[] = {
      {"DLNA: the host of the description URL", CastProtocol::Dlna, "http://192.168.1.7:49152/desc.xml", wifi,
       0xC0A80107, "192.168.1.20:6600"},
      {"AirPlay host and port", CastProtocol::Airplay, "192.168.1.8:7000", wifi, 0xC0A80108, "192.168.1.20:6600"},
      {"Chromecast host and port", CastProtocol::Chromecast, "192.168.1.9:8009", wifi, 0xC0A80109,
       "192.168.1.20:6600"},
      {"no route: the LAN address", CastProtocol::Airplay, "192.168.1.8:7000", std::nullopt, 0xC0A80108,
       "10.0.0.5:6600"},
      {"a loopback source for a LAN device is no answer", CastProtocol::Airplay, "192.168.1.8:7000", loop, 0xC0A80108,
       "10.0.0.5:6600"},
      {"a device on loopback is reached on loopback", CastProtocol::Chromecast, "127.0.0.1:8009", loop, 0x7f000001,
       "127.0.0.1:6600"},
      {"a host name is not looked up", CastProtocol::Dlna, "http://tv.local:49152/desc.xml", wifi, std::nullopt,
       "10.0.0.5:6600"},
      {"a DLNA address without a scheme", CastProtocol::Dlna, "192.168.1.7:49152", wifi, std::nullopt,
       "10.0.0.5:6600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so that it stays empty unless this case's lookup is called.
    std::optional<uint32_t> asked;
    const RouteLookup lookup = [&](Ipv4 destination) {
      asked = destination.host_order;
      return c.route_source;
    };
    const CastDevice device{.id = "x", .name = "TV", .protocol = c.protocol, .address = c.address};
    // Only the IP can change; the port remains the server's 6600 in each case.
    EXPECT_EQ(cast_server_address(device, kServer, lookup).text(), c.expected);
    // An expected nullopt demands that no lookup took place, as for a host name or a DLNA address
    // without a scheme.
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace vm
