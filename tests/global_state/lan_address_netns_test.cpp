// The LAN address lookup against the kernel itself: each case builds its own network
// namespace, then runs the lookup on a thread that joined it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "global_state/lan_address.h"
#include "support/netns.h"
#include "support/test_env.h"

namespace vm {
namespace {

using Cmd = std::vector<std::string>;

// A new namespace starts with lo down, so a case that needs it raises it.
const Cmd kLoUp{"link", "set", "lo", "up"};
// A veth pair is two virtual devices joined like a cable. It carries traffic only with both ends
// up, which is why cases also raise the peer.
Cmd veth(const std::string& a, const std::string& b) { return {"link", "add", a, "type", "veth", "peer", "name", b}; }
Cmd up(const std::string& dev) { return {"link", "set", dev, "up"}; }
Cmd addr(const std::string& cidr, const std::string& dev) { return {"addr", "add", cidr, "dev", dev}; }

// The setup commands run in order: a link must exist before it gets an address, and must be up
// before a route can use it.
struct NetnsCase {
  const char* name;
  std::vector<Cmd> setup;
  const char* route_source;  // "" when the lookup finds no route
  const char* address;
};

TEST(LanAddressNetns, AnswersFollowTheNamespacesAddressesAndRoutes) {
  VM_REQUIRE_ROOT();
  VM_REQUIRE_PROGRAM("ip");
  const NetnsCase cases[] = {
      {"fresh namespace, lo down", {}, "", "127.0.0.1"},
      {"lo only", {kLoUp}, "", "127.0.0.1"},
      {"127.0.1.1 on lo", {kLoUp, addr("127.0.1.1/8", "lo")}, "", "127.0.0.1"},
      {"veth address, no default route",
       {kLoUp, veth("a0", "a1"), addr("10.9.0.2/24", "a0"), up("a0"), up("a1")}, "", "10.9.0.2"},
      {"address on a link that is down", {veth("a0", "a1"), addr("10.9.0.2/24", "a0")}, "", "10.9.0.2"},
      {"default route: its source, not the first listed address",
       {kLoUp, veth("a0", "a1"), addr("10.1.0.2/24", "a0"), up("a0"), up("a1"), veth("b0", "b1"),
        addr("10.2.0.2/24", "b0"), up("b0"), up("b1"), {"route", "add", "default", "via", "10.2.0.1", "dev", "b0"}},
       "10.2.0.2", "10.2.0.2"},
      {"default route with a preferred source",
       {kLoUp, veth("b0", "b1"), addr("10.2.0.2/24", "b0"), addr("10.2.0.77/24", "b0"), up("b0"), up("b1"),
        {"route", "add", "default", "via", "10.2.0.1", "dev", "b0", "src", "10.2.0.77"}},
       "10.2.0.77", "10.2.0.77"},
      {"IPv6 only, with an IPv6 default route",
       {kLoUp, veth("a0", "a1"), {"addr", "add", "fd00::2/64", "dev", "a0", "nodad"}, up("a0"), up("a1"),
        {"-6", "route", "add", "default", "via", "fd00::1", "dev", "a0"}},
       "", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedNetns ns("lan");
    ASSERT_EQ(ns.error(), "");
    for (const auto& cmd : c.setup) ASSERT_EQ(test::ip_in(ns.name(), cmd), "");
    // lan_address answers only for a running server, so the control is marked running with a port
    // to look for.
    ServerControl control;
    control.set_running({"c", "m", "d"}, 6601);
    std::string route, chosen, info;
    std::string err = test::run_in_netns(ns.name(), [&] {
      auto r = route_source_towards(Ipv4{.host_order = 0xC0000200});
      route = r ? r->text() : "";
      chosen = choose_lan_address(r, list_interface_addresses()).text();
      auto a = lan_address(control);
      info = a ? a->text() : "none";
    });
    ASSERT_EQ(err, "");
    EXPECT_EQ(route, c.route_source);
    EXPECT_EQ(chosen, c.address);
    // The single call must agree with the two-step choice above and add the control's port.
    EXPECT_EQ(info, std::string(c.address) + ":6601");
  }
}

}  // namespace
}  // namespace vm
