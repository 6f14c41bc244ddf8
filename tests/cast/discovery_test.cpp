/*
 * Checks the parts of device discovery that need no network: building a device record, reading the
 * IP address back out of it, turning a scan's two halves into one list, and storing that list in
 * the hub. No scan runs here; each ScanOutcome is filled by hand. Records come from
 * new_cast_device(), so the ids that the merge and registry tests compare are built by the same
 * code the first test checks.
 */
#include "cast/discovery.h"
#include "cast/hub.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

using boost::asio::ip::make_address;

// The whole description URL is the device's address and so becomes part of its id. The name plays
// no part in the id, which lets a test make two records that differ in name alone.
CastDevice dlna(const std::string& location, const std::string& name = "TV") {
  return new_cast_device(CastProtocol::Dlna, name, location);
}
// The address is host:port as one string, with no brackets around an IPv6 host.
CastDevice cast(const std::string& address, const std::string& name = "Den") {
  return new_cast_device(CastProtocol::Chromecast, name, address);
}
CastDevice airplay(const std::string& address) { return new_cast_device(CastProtocol::Airplay, "Hall", address); }

// Keeps the order of the devices, so comparing the result checks the sequence as well as which
// devices survived.
std::vector<std::string> ids(const std::vector<CastDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.id);
  return out;
}

// An id is the protocol's prefix, a colon and the unchanged address. The port, and for DLNA the
// path, therefore belong to the identity: the same host on another port counts as another device.
TEST(Discovery, NewDeviceRecord) {
  const CastDevice d = new_cast_device(CastProtocol::Chromecast, "Kitchen", "192.168.1.20:8009");
  EXPECT_EQ(d.id, "chromecast:192.168.1.20:8009");
  EXPECT_EQ(d.name, "Kitchen");
  EXPECT_EQ(d.address, "192.168.1.20:8009");
  EXPECT_EQ(d.protocol, CastProtocol::Chromecast);
  EXPECT_TRUE(d.capabilities.pause && d.capabilities.seek && d.capabilities.volume && d.online);
  EXPECT_EQ(dlna("http://10.0.0.2:49152/d.xml").id, "dlna:http://10.0.0.2:49152/d.xml");
  EXPECT_EQ(airplay("10.0.0.3:7000").id, "airplay:10.0.0.3:7000");
  // An AirPlay receiver has no volume control; every other capability stays.
  const CastCapabilities hall = airplay("10.0.0.3:7000").capabilities;
  EXPECT_TRUE(hall.pause && hall.seek && !hall.volume);
}

// Names come from any host of the LAN and reach every state answer and event.
TEST(Discovery, DeviceNamesAreCleanedAndBounded) {
  const std::string a256(256, 'a');
  std::string e_acute_300;  // 300 two-byte characters
  // The string is 600 bytes long. Keeping 256 characters means keeping 512 bytes, hence substr(0,
  // 512) below; a limit counted in bytes would stop after 128 characters.
  for (int i = 0; i < 300; ++i) e_acute_300 += "\xc3\xa9";
  struct Case {
    const char* what;
    std::string name;
    std::string kept;
  };
  // U+0085 and U+009F lie in the C1 range and go, while U+00A0 is the first character past it and
  // stays. The literals are split after \x7f, \x85 and \x9f because D, E and F are hex digits and
  // would otherwise be read as part of the escape.
  const Case cases[] = {
      {"plain", "Den TV", "Den TV"},
      {"a megabyte of control bytes after the name", "Den TV" + std::string(1000000, '\x01'), "Den TV"},
      {"C0, DEL and C1 controls dropped, tab and newline too", "A\tB\nC\x7f" "D\xc2\x85" "E\xc2\x9f" "F\xc2\xa0G",
       "ABCDEF\xc2\xa0G"},
      {"cut at 256 characters", a256 + "tail", a256},
      {"cut at a character boundary, not a byte count", e_acute_300, e_acute_300.substr(0, 512)},
      {"invalid bytes replaced", "TV\xff", "TV\xef\xbf\xbd"},
      {"empty stays empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(new_cast_device(CastProtocol::Dlna, c.name, "http://10.0.0.2:1/d.xml").name, c.kept);
  }
  // The bound has to hold for the serialized record too: a name of a million characters is cut to
  // 256, which leaves ample room for the other fields below 2048 bytes.
  const CastDevice huge = new_cast_device(CastProtocol::Chromecast, std::string(1000000, 'x'), "10.0.0.2:8009");
  EXPECT_LT(cast_device_json(huge).size(), 2048u);
}

// A DLNA address is read as a URL and its host taken; the other protocols are split at the last
// colon and need both a host and a port that fits 16 bits, so 99999 gives no address. A host name
// yields nullopt rather than a lookup.
TEST(Discovery, DeviceAddressLiteral) {
  struct Case {
    CastDevice device;
    std::optional<std::string> ip;
  } cases[] = {
      {dlna("http://192.168.1.5:49152/description.xml"), "192.168.1.5"},
      {dlna("http://192.168.1.5/"), "192.168.1.5"},
      {dlna("http://renderer.local:80/d.xml"), std::nullopt},  // a name, not an address
      {dlna("http://[fe80::1]:80/d.xml"), std::nullopt},       // bracketed host
      {dlna("not a url"), std::nullopt},
      {dlna("/relative/desc.xml"), std::nullopt},
      {dlna(""), std::nullopt},
      {cast("192.168.1.20:8009"), "192.168.1.20"},
      {cast("fe80::1:8009"), "fe80::1"},  // split at the last colon
      {cast("192.168.1.20"), std::nullopt},
      {cast("192.168.1.20:99999"), std::nullopt},
      {cast("192.168.1.20:"), std::nullopt},
      {cast(":8009"), std::nullopt},
      {airplay("10.0.0.3:7000"), "10.0.0.3"},
  };
  for (const auto& c : cases) {
    auto ip = device_ip(c.device);
    // Compared as text, with a missing address mapped to nullopt so that both outcomes go through
    // one check.
    EXPECT_EQ(ip ? std::optional<std::string>(ip->to_string()) : std::nullopt, c.ip) << c.device.address;
  }
}

// Merging puts the SSDP devices before the mDNS ones, keeps the first record of each id and drops
// devices at one of this machine's addresses. A device whose address can't be read as an IP is
// kept, since it can't be matched against the own ones.
TEST(Discovery, CandidatesAreDedupedAndOwnAddressesDropped) {
  const std::vector<boost::asio::ip::address> own = {make_address("10.231.0.1"), make_address("127.0.0.1"),
                                                     make_address("fe80::1")};
  struct Case {
    const char* what;
    std::vector<CastDevice> ssdp;
    bool ssdp_failed;
    std::vector<CastDevice> mdns;
    bool own_known;
    std::vector<std::string> expected;
  } cases[] = {
      {"DLNA first, then mDNS in order",
       {dlna("http://10.231.0.2:1/a.xml")},
       false,
       {cast("10.231.0.3:8009"), airplay("10.231.0.4:7000")},
       true,
       {"dlna:http://10.231.0.2:1/a.xml", "chromecast:10.231.0.3:8009", "airplay:10.231.0.4:7000"}},
      {"first of each id kept",
       {dlna("http://10.231.0.2:1/a.xml", "First"), dlna("http://10.231.0.2:1/a.xml", "Second")},
       false,
       {cast("10.231.0.3:8009"), cast("10.231.0.3:8009")},
       true,
       {"dlna:http://10.231.0.2:1/a.xml", "chromecast:10.231.0.3:8009"}},
      {"own addresses dropped",
       {dlna("http://10.231.0.1:49152/d.xml"), dlna("http://127.0.0.1:8080/d.xml"), dlna("http://10.231.0.9/d.xml")},
       false,
       {cast("10.231.0.1:8009"), cast("fe80::1:8009"), airplay("10.231.0.1:7000")},
       true,
       {"dlna:http://10.231.0.9/d.xml"}},
      {"names and unparsable hosts stay",
       {dlna("http://myself.local/d.xml"), dlna("garbage")},
       false,
       {cast("bad-address")},
       true,
       {"dlna:http://myself.local/d.xml", "dlna:garbage", "chromecast:bad-address"}},
      {"own addresses unknown: nothing dropped",
       {dlna("http://10.231.0.1:49152/d.xml")},
       false,
       {cast("10.231.0.1:8009")},
       false,
       {"dlna:http://10.231.0.1:49152/d.xml", "chromecast:10.231.0.1:8009"}},
      {"failed SSDP half: mDNS devices still returned", {}, true, {cast("10.231.0.3:8009")}, true,
       {"chromecast:10.231.0.3:8009"}},
      {"nothing found", {}, false, {}, true, {}},
  };
  for (auto& c : cases) {
    ScanOutcome scan;
    // The SSDP half holds either devices or an error, and the error must not cost the mDNS half
    // its devices.
    if (c.ssdp_failed) scan.ssdp = fail("ssdp search: send search: Network is unreachable");
    else scan.ssdp = c.ssdp;
    scan.mdns = c.mdns;
    const auto kept = discovered_devices(std::move(scan), c.own_known ? std::optional(own) : std::nullopt);
    EXPECT_EQ(ids(kept), c.expected) << c.what;
  }
  // Both records share one id, so the table above can't tell which was kept; only the name shows
  // it.
  ScanOutcome named;
  named.ssdp = std::vector{dlna("http://10.231.0.2:1/a.xml", "First"), dlna("http://10.231.0.2:1/a.xml", "Second")};
  EXPECT_EQ(discovered_devices(std::move(named), own).at(0).name, "First");
}

// A new list takes the place of the old one instead of being merged into it, so a device absent
// from the latest list can no longer be found by id. An empty list clears the registry.
TEST(Discovery, RegistryIsReplacedAsAWhole) {
  CastHub hub;
  hub.replace_devices({cast("10.0.0.1:8009"), dlna("http://10.0.0.2/d.xml")});
  EXPECT_TRUE(hub.find_device("chromecast:10.0.0.1:8009"));
  hub.replace_devices({airplay("10.0.0.3:7000")});
  EXPECT_FALSE(hub.find_device("chromecast:10.0.0.1:8009"));
  auto found = hub.find_device("airplay:10.0.0.3:7000");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->capabilities.volume);
  hub.replace_devices({});
  EXPECT_TRUE(hub.devices().empty());
}

}  // namespace
}  // namespace vm
