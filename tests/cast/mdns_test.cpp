/*
 * Checks, without any network, the steps that turn a resolved mDNS service into a cast device:
 * taking the instance name, choosing one IPv4 address, looking up a TXT key, and building the
 * device from such data. Each test walks a table of cases and prints the case with a failure, so a
 * failed EXPECT does not hide the cases after it. The last test covers the results of the first
 * three together, as its names and addresses follow the same rules.
 */
#include "cast/mdns.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

// The octets are widened before shifting, because 192 << 24 does not fit a signed 32-bit int. The
// first octet ends up highest: ip(10, 0, 0, 5) is 0x0A000005, so comparing numbers compares
// addresses octet by octet.
Ipv4 ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return Ipv4{.host_order = (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d};
}

// The cut is at the first "._", not at the first dot: "Mr. Bean TV" keeps its dot because a space
// follows it. Without a "._" the whole text comes back, trailing dot included.
TEST(Mdns, InstanceNameIsThePartBeforeTheFirstServiceLabel) {
  struct Case {
    std::string_view full, instance;
  } cases[] = {
      {"Kitchen._googlecast._tcp.local.", "Kitchen"},
      {"Living Room._airplay._tcp.local.", "Living Room"},
      {"Mr. Bean TV._airplay._tcp.local.", "Mr. Bean TV"},
      {"a._b._googlecast._tcp.local.", "a"},
      {"NoServiceLabel.local.", "NoServiceLabel.local."},
      {"._googlecast._tcp.local.", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mdns_instance_name(c.full), c.instance) << c.full;
}

TEST(Mdns, ServiceAddressPrefersTheLowestNonLinkLocal) {
  struct Case {
    const char* what;
    std::vector<Ipv4> given;
    std::optional<Ipv4> chosen;
  } cases[] = {
      {"link-local behind private", {ip(169, 254, 10, 1), ip(192, 168, 1, 30), ip(10, 0, 0, 5)}, ip(10, 0, 0, 5)},
      {"only link-local", {ip(169, 254, 10, 1)}, ip(169, 254, 10, 1)},
      {"lowest link-local among link-locals", {ip(169, 254, 9, 9), ip(169, 254, 1, 2)}, ip(169, 254, 1, 2)},
      {"numeric, not text order", {ip(192, 168, 1, 100), ip(192, 168, 1, 20)}, ip(192, 168, 1, 20)},
      {"first octet most significant", {ip(11, 0, 0, 1), ip(10, 255, 255, 255)}, ip(10, 255, 255, 255)},
      {"public below link-local block", {ip(169, 254, 0, 1), ip(200, 1, 1, 1)}, ip(200, 1, 1, 1)},
      {"169.253 is not link-local", {ip(169, 254, 0, 1), ip(169, 253, 0, 1)}, ip(169, 253, 0, 1)},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_service_ipv4(c.given), c.chosen) << c.what;
}

// An empty string means the key is there without a usable value, while nullopt means it is absent.
// Only the first equals sign divides key from value, so "fn=a=b" gives "a=b". "fnx" and "xfn"
// guard against matching part of a key.
TEST(Mdns, TxtValueUsesTheExactKey) {
  struct Case {
    const char* what;
    std::vector<std::string> txt;
    std::optional<std::string> fn;
  } cases[] = {
      {"value", {"id=1", "fn=Den", "md=Box"}, "Den"},
      {"empty value", {"fn="}, ""},
      {"key without value", {"fn"}, ""},
      {"value with equals signs", {"fn=a=b"}, "a=b"},
      {"other letter case is another key", {"FN=Loud", "Fn=Mixed"}, std::nullopt},
      {"first occurrence", {"fn=First", "fn=Second"}, "First"},
      {"value not UTF-8", {std::string("fn=\xff\xfe")}, ""},
      {"longer key", {"fnx=No", "xfn=No"}, std::nullopt},
      {"absent", {"id=1"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(txt_value(c.txt, "fn"), c.fn) << c.what;
}

TEST(Mdns, DeviceFromAResolvedService) {
  struct Case {
    const char* what;
    CastProtocol protocol;
    ResolvedService service;
    std::optional<std::string> name;  // nothing: no device
    // Expected address and port joined by a colon; not compared when no device is expected.
    std::string address;
    bool volume;
  } cases[] = {
      {"named by fn", CastProtocol::Chromecast, {"Den-1._googlecast._tcp.local.", 8009, {ip(10, 0, 0, 7)}, {"fn=Den"}},
       "Den", "10.0.0.7:8009", true},
      {"empty fn stays empty", CastProtocol::Chromecast,
       {"Blank._googlecast._tcp.local.", 8009, {ip(10, 0, 0, 8)}, {"fn="}}, "", "10.0.0.8:8009", true},
      {"no fn: instance name", CastProtocol::Chromecast,
       {"Hall Speaker._googlecast._tcp.local.", 8010, {ip(10, 0, 0, 9)}, {"md=x"}}, "Hall Speaker", "10.0.0.9:8010",
       true},
      {"AirPlay ignores fn and has no volume", CastProtocol::Airplay,
       {"Bedroom._airplay._tcp.local.", 7000, {ip(169, 254, 3, 3), ip(192, 168, 0, 4)}, {"fn=Other"}}, "Bedroom",
       "192.168.0.4:7000", false},
      {"no IPv4 address", CastProtocol::Chromecast, {"Six._googlecast._tcp.local.", 8009, {}, {"fn=Six"}},
       std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    auto d = device_from_service(c.protocol, c.service);
    // This must be an ASSERT: the lines below dereference both optionals, so a mismatch has to
    // stop the test.
    ASSERT_EQ(d.has_value(), c.name.has_value()) << c.what;
    if (!d) continue;
    EXPECT_EQ(d->name, *c.name) << c.what;
    EXPECT_EQ(d->address, c.address) << c.what;
    // The id is the protocol's name, a colon and the address with its port, so it changes whenever
    // the chosen address or the port does.
    EXPECT_EQ(d->id, std::string(cast_protocol_name(c.protocol)) + ":" + c.address) << c.what;
    EXPECT_EQ(d->protocol, c.protocol) << c.what;
    // Pause, seek and online are expected for both protocols; only volume differs by case.
    EXPECT_TRUE(d->capabilities.pause && d->capabilities.seek && d->online) << c.what;
    EXPECT_EQ(d->capabilities.volume, c.volume) << c.what;
  }
}

}  // namespace
}  // namespace vm
