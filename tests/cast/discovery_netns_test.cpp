// Discovery against real peers in network namespaces: gmediarender and a scripted
// SSDP responder for DLNA, avahi-daemon with avahi-publish for mDNS.
#include <cstdlib>

#include <gtest/gtest.h>

#include "cast/discovery_peers.h"
#include "cast/ssdp.h"
#include "support/netns.h"
#include "support/test_env.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

const CastDevice* find_name(const std::vector<CastDevice>& devices, const std::string& name) {
  for (const auto& d : devices)
    if (d.name == name) return &d;
  return nullptr;
}

std::string names(const std::vector<CastDevice>& devices) {
  std::string out;
  for (const auto& d : devices) out += "[" + d.id + " '" + d.name + "']";
  return out;
}

// No mDNS daemon is reachable through this address.
void point_at_missing_bus() {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + test::make_temp_dir("nobus") + "/none").c_str(), 1);
}

TEST(DiscoveryNetns, FindsGmediarenderAndDropsTheOneOnThisComputer) {
  VM_REQUIRE_ROOT();
  VM_REQUIRE_PROGRAM("gmediarender");
  VM_REQUIRE_PROGRAM("curl");
  point_at_missing_bus();
  test::NetnsPair pair("dsg");
  ASSERT_EQ(pair.error(), "");
  // The app's side routes everything, multicast included, into a VPN-like link that
  // reaches no renderer: the search must still go out on the LAN's veth.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "vpn0", "type", "veth", "peer", "name", "vpn1"},
           {"addr", "add", "10.99.0.1/24", "dev", "vpn0"},
           {"link", "set", "vpn1", "up"},
           {"link", "set", "vpn0", "up"},
           {"route", "replace", "default", "dev", "vpn0"}})
    ASSERT_EQ(test::ip_in(pair.a(), args), "");

  const std::string logs = test::make_temp_dir("gmr");
  test::Gmediarender living(pair.b(), "  Living Room  ", "10.231.0.2", 49494, logs);
  test::Gmediarender own(pair.a(), "Own Box", "10.231.0.1", 49495, logs);
  ASSERT_EQ(living.error(), "");
  ASSERT_EQ(own.error(), "");
  ASSERT_TRUE(living.ready(15s)) << living.log();
  ASSERT_TRUE(own.ready(15s)) << own.log();

  const auto run = test::scan_in(pair.a(), DiscoveryOptions{.window = 3000ms});
  ASSERT_EQ(run.error, "");
  ASSERT_TRUE(run.scan.ssdp) << run.scan.ssdp.error().chain();
  const auto& seen = *run.scan.ssdp;
  // Both answered within the window; the one at this computer's own address is not
  // even described.
  ASSERT_EQ(seen.size(), 1u) << names(seen);
  const CastDevice* room = find_name(seen, "Living Room");
  ASSERT_NE(room, nullptr) << names(seen);
  EXPECT_EQ(room->address, living.location());
  EXPECT_EQ(room->id, "dlna:" + living.location());
  EXPECT_EQ(room->protocol, CastProtocol::Dlna);
  EXPECT_GE(run.elapsed, 3000ms);
  EXPECT_LT(run.elapsed, 5000ms);

  // Nor is it returned or registered.
  CastHub hub;
  std::vector<CastDevice> kept;
  ASSERT_EQ(test::run_in_netns(pair.a(), [&] { kept = discovered_devices(run.scan, own_addresses()); }), "");
  hub.replace_devices(kept);
  ASSERT_EQ(kept.size(), 1u) << names(kept);
  EXPECT_EQ(kept[0].name, "Living Room");
  EXPECT_TRUE(hub.find_device("dlna:" + living.location()));
  EXPECT_FALSE(hub.find_device("dlna:" + own.location()));
}

TEST(DiscoveryNetns, ScriptedRepliesAndDescriptions) {
  VM_REQUIRE_ROOT();
  point_at_missing_bus();
  test::NetnsPair pair("dss");
  ASSERT_EQ(pair.error(), "");
  auto desc = [](const std::string& name) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><friendlyName>" + name +
           "</friendlyName></device></root>";
  };
  test::ScriptedRenderers peer(pair.b(), "10.231.0.2",
                               {{"/kitchen.xml", {200, desc("  Kitchen  ")}},
                                {"/attic.xml", {404, desc("Attic")}},
                                {"/blank.xml", {200, desc("   ")}},
                                {"/html", {200, "<html><body>renderer</body>"}},
                                {"/bare.xml", {200, desc("Bare")}},
                                {"/status404.xml", {200, desc("Status")}},
                                {"/notify.xml", {200, desc("Notify")}}});
  ASSERT_EQ(peer.error(), "");
  auto reply = [](const std::string& location_header) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\n" + location_header +
           "\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
  };
  peer.set_replies({
      reply("LOCATION: " + peer.url("/kitchen.xml")),
      reply("location:   " + peer.url("/kitchen.xml") + "  "),  // the same LOCATION again
      reply("Location: " + peer.url("/attic.xml")),
      reply("LOCATION: " + peer.url("/blank.xml")),
      reply("LOCATION: " + peer.url("/html")),
      reply("LOCATION: http://10.231.0.2:1/refused.xml"),
      reply("LOCATION: not a url"),
      reply("LOCATION: " + peer.hang_url("/never-1.xml")),
      reply("LOCATION: " + peer.hang_url("/never-2.xml")),
      reply("LOCATION: " + peer.hang_url("/never-3.xml")),
      reply("LOCATION: " + peer.hang_url("/never-4.xml")),
      "HTTP/1.1 200 OK\nLOCATION: " + peer.url("/bare.xml") + "\n\n",
      "HTTP/1.1 404 Not Found\r\nLOCATION: " + peer.url("/status404.xml") + "\r\n\r\n",
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: " + peer.url("/notify.xml") +
          "\r\nNTS: ssdp:alive\r\n\r\n",
  });

  CastHub hub;
  hub.replace_devices({new_cast_device(CastProtocol::Chromecast, "Old", "10.231.0.77:8009")});
  const auto run = test::discover_in(pair.a(), hub, DiscoveryOptions{.window = 1500ms, .description_timeout = 1500ms});
  ASSERT_EQ(run.error, "");

  // The search on the wire is the exact 127-byte request.
  ASSERT_GE(peer.searches(), 1);
  for (const auto& p : peer.search_payloads()) EXPECT_EQ(p, kSsdpSearchRequest);

  struct Expect {
    std::string location;
    std::string name;
  };
  const Expect expected[] = {
      {peer.url("/kitchen.xml"), "Kitchen"},
      {peer.url("/attic.xml"), "Attic"},  // a 404 answer with a name still names it
      {peer.url("/blank.xml"), ""},
      {peer.url("/html"), "DLNA device"},
  };
  ASSERT_EQ(run.devices.size(), std::size(expected)) << names(run.devices);
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(run.devices[i].address, expected[i].location);
    EXPECT_EQ(run.devices[i].name, expected[i].name) << expected[i].location;
    EXPECT_TRUE(hub.find_device("dlna:" + expected[i].location)) << expected[i].location;
  }
  EXPECT_EQ(peer.requests("/kitchen.xml"), 1);
  for (const char* ignored : {"/bare.xml", "/status404.xml", "/notify.xml"}) EXPECT_EQ(peer.requests(ignored), 0) << ignored;
  // The registry holds exactly this discovery's devices.
  EXPECT_FALSE(hub.find_device("chromecast:10.231.0.77:8009"));
  EXPECT_EQ(hub.devices().size(), std::size(expected));
  // Four hosts that never answer cost one description limit, not four.
  EXPECT_GE(run.elapsed, 1500ms);
  EXPECT_LT(run.elapsed, 1500ms + 1500ms + 2000ms);
}

// One host answering every search with hundreds of LOCATIONs, and a renderer on
// another host that answers half a second later with a name padded by a megabyte of
// control bytes: the renderer is listed every time, under a short name.
TEST(DiscoveryNetns, FloodingHostDoesNotHideALateRenderer) {
  VM_REQUIRE_ROOT();
  point_at_missing_bus();
  test::NetnsPair pair("i29flood");
  ASSERT_EQ(pair.error(), "");
  ASSERT_EQ(test::ip_in(pair.b(), {"addr", "add", "10.231.0.3/24", "dev", "vm0"}), "");
  test::ScriptedRenderers noisy(pair.b(), "10.231.0.2", {});
  const std::string padded = "Den TV" + std::string(1000000, '\x01');
  test::ScriptedRenderers tv(pair.b(), "10.231.0.3",
                             {{"/tv.xml", {200, "<?xml version=\"1.0\"?><root><device><friendlyName>" + padded +
                                                    "</friendlyName></device></root>"}}});
  ASSERT_EQ(noisy.error(), "");
  ASSERT_EQ(tv.error(), "");
  auto reply = [](const std::string& location) {
    return "HTTP/1.1 200 OK\r\nLOCATION: " + location + "\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
  };
  std::vector<std::string> flood;
  for (int i = 0; i < 500; ++i) flood.push_back(reply(noisy.url("/flood-" + std::to_string(i) + ".xml")));
  // LOCATIONs naming another host are not followed at all: not this computer, nor the
  // TV's address (the noisy host does not speak for it), nor loopback.
  flood.push_back(reply(tv.url("/tv.xml").replace(0, 17, "http://10.231.0.1")));
  flood.push_back(reply("http://127.0.0.1:1/loop.xml"));
  noisy.set_replies(flood);
  tv.set_replies({reply(tv.url("/tv.xml"))}, 500ms);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    CastHub hub;
    const auto run = test::discover_in(pair.a(), hub, DiscoveryOptions{.window = 1500ms, .description_timeout = 1500ms});
    ASSERT_EQ(run.error, "");
    const CastDevice* den = find_name(run.devices, "Den TV");
    ASSERT_NE(den, nullptr) << run.devices.size() << " devices";
    EXPECT_EQ(den->address, tv.url("/tv.xml"));
    EXPECT_LE(run.devices.size(), 1 + kMaxLocationsPerSource);
    SseBus bus;
    auto selected = hub.select(bus, den->id);
    ASSERT_TRUE(selected);
    EXPECT_LT(cast_state_json(*selected).size(), 1024u);
    EXPECT_LT(cast_device_json(*den).size(), 1024u);
  }
  EXPECT_EQ(tv.requests("/tv.xml"), 3);
}

TEST(DiscoveryNetns, NothingReachableEmptiesTheRegistry) {
  VM_REQUIRE_ROOT();
  point_at_missing_bus();
  // A namespace with only a loopback that is down: the search cannot even be sent.
  test::ScopedNetns alone("dsn");
  ASSERT_EQ(alone.error(), "");
  CastHub hub;
  hub.replace_devices({new_cast_device(CastProtocol::Dlna, "Old", "http://10.0.0.9/d.xml")});
  const auto run = test::discover_in(alone.name(), hub, DiscoveryOptions{.window = 300ms});
  ASSERT_EQ(run.error, "");
  EXPECT_TRUE(run.devices.empty()) << names(run.devices);
  EXPECT_TRUE(hub.devices().empty());
  EXPECT_FALSE(hub.find_device("dlna:http://10.0.0.9/d.xml"));
}

TEST(DiscoveryNetns, MdnsThroughAvahiDaemon) {
  VM_REQUIRE_ROOT();
  for (const char* p : {"avahi-daemon", "avahi-publish", "dbus-daemon", "unshare"}) VM_REQUIRE_PROGRAM(p);
  test::NetnsPair pair("dsm");
  ASSERT_EQ(pair.error(), "");
  test::AvahiPeer avahi(pair.b(), test::make_temp_dir("avahi"));
  ASSERT_EQ(avahi.error(), "");
  ASSERT_EQ(avahi.publish("Den-4f2a", "_googlecast._tcp", 8009, {"id=4f2a", "fn=Den", "md=Box"}), "");
  ASSERT_EQ(avahi.publish("Blank Name", "_googlecast._tcp", 8010, {"fn="}), "");
  ASSERT_EQ(avahi.publish("Hall Speaker", "_googlecast._tcp", 8011, {"md=Speaker", "FN=Loud"}), "");
  ASSERT_EQ(avahi.publish("Bedroom TV", "_airplay._tcp", 7000, {"model=AppleTV3,2", "fn=Other"}), "");
  // A service of another type is not looked for.
  ASSERT_EQ(avahi.publish("Printer", "_ipp._tcp", 631, {}), "");
  ASSERT_EQ(avahi.wait_published(15s), "");

  CastHub hub;
  const auto run = test::discover_in(pair.a(), hub, DiscoveryOptions{.window = 3000ms});
  ASSERT_EQ(run.error, "");
  struct Expect {
    std::string id, name;
    bool volume;
  };
  // Chromecast devices first, then AirPlay; each browse in order of full name.
  const Expect expected[] = {
      {"chromecast:10.231.0.2:8010", "", true},
      {"chromecast:10.231.0.2:8009", "Den", true},
      {"chromecast:10.231.0.2:8011", "Hall Speaker", true},
      {"airplay:10.231.0.2:7000", "Bedroom TV", false},
  };
  ASSERT_EQ(run.devices.size(), std::size(expected)) << names(run.devices);
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(run.devices[i].id, expected[i].id) << names(run.devices);
    EXPECT_EQ(run.devices[i].name, expected[i].name) << expected[i].id;
    EXPECT_EQ(run.devices[i].capabilities.volume, expected[i].volume) << expected[i].id;
    EXPECT_TRUE(hub.find_device(expected[i].id)) << expected[i].id;
  }
  EXPECT_GE(run.elapsed, 3000ms);
  EXPECT_LT(run.elapsed, 5000ms);

  // The same services seen from the daemon's own namespace are this computer's own.
  CastHub own_hub;
  const auto own = test::discover_in(pair.b(), own_hub, DiscoveryOptions{.window = 1000ms});
  ASSERT_EQ(own.error, "");
  EXPECT_TRUE(own.devices.empty()) << names(own.devices);
}

}  // namespace
}  // namespace vm
