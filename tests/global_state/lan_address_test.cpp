/*
 * Checks the choice of the LAN address on hand-made interface lists, then the text forms, then
 * what a ServerControl yields before, during and after a run. The choice takes the route's source
 * if usable, else the first usable IPv4 entry in list order, else 127.0.0.1. The last test passes
 * no interface list, so of the address it asks only that it is not zero.
 */
#include "global_state/lan_address.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vm {
namespace {

// Puts the first octet in the top byte: ip(10, 0, 0, 5) is 0x0A000005. An argument above 255 would
// spill into the octet before it.
constexpr Ipv4 ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return Ipv4{.host_order = (a << 24) | (b << 16) | (c << 8) | d};
}
InterfaceAddress v4(const char* name, Ipv4 a) { return {.name = name, .is_ipv4 = true, .ip = a}; }
// Leaves ip unset, since the choice considers IPv4 entries only.
InterfaceAddress v6(const char* name) { return {.name = name, .is_ipv4 = false}; }

struct ChooseCase {
  const char* name;
  std::optional<Ipv4> route;
  std::vector<InterfaceAddress> interfaces;
  const char* expected;
};

TEST(LanAddress, ChoosesRouteSourceThenFirstUsableInterfaceThenLoopback) {
  const ChooseCase cases[] = {
      {"route source wins over the list", ip(192, 168, 1, 20), {v4("eth1", ip(10, 0, 0, 5)), v4("eth0", ip(192, 168, 1, 20))},
       "192.168.1.20"},
      {"no route: loopback and IPv6 skipped", std::nullopt,
       {v4("lo", ip(127, 0, 0, 1)), v6("eth0"), v4("eth0", ip(10, 0, 0, 5))}, "10.0.0.5"},
      {"127.0.1.1 skipped", std::nullopt, {v4("eth0", ip(127, 0, 1, 1)), v4("eth1", ip(192, 168, 0, 9))}, "192.168.0.9"},
      {"loopback route source: the list decides", ip(127, 0, 1, 1), {v4("eth0", ip(10, 1, 1, 1))}, "10.1.1.1"},
      {"unspecified route source: the list decides", ip(0, 0, 0, 0), {v4("eth0", ip(10, 1, 1, 1))}, "10.1.1.1"},
      {"0.0.0.0 in the list skipped", std::nullopt, {v4("eth0", ip(0, 0, 0, 0)), v4("eth1", ip(10, 2, 2, 2))}, "10.2.2.2"},
      {"loopback only", std::nullopt, {v4("lo", ip(127, 0, 0, 1)), v6("lo")}, "127.0.0.1"},
      {"nothing at all", std::nullopt, {}, "127.0.0.1"},
      {"unusable route and empty list", ip(127, 0, 0, 1), {}, "127.0.0.1"},
      {"link-local is as good as any", std::nullopt,
       {v4("wlan0", ip(169, 254, 3, 4)), v4("eth0", ip(192, 168, 1, 20))}, "169.254.3.4"},
      {"public address accepted", std::nullopt, {v4("eth0", ip(203, 0, 113, 7))}, "203.0.113.7"},
      {"the interface name plays no part", std::nullopt, {v4("lo", ip(10, 9, 9, 9))}, "10.9.9.9"},
      {"first octets next to 127 are fine", std::nullopt, {v4("a", ip(126, 255, 255, 255))}, "126.255.255.255"},
      {"128.0.0.1 is not loopback", ip(128, 0, 0, 1), {}, "128.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_lan_address(c.route, c.interfaces).text(), c.expected) << c.name;
}

TEST(LanAddress, TextForms) {
  EXPECT_EQ(ip(0, 0, 0, 0).text(), "0.0.0.0");
  EXPECT_EQ(ip(255, 255, 255, 255).text(), "255.255.255.255");
  // The extra parentheses keep the comma between the braces from splitting the macro's arguments.
  EXPECT_EQ((SocketAddrV4{.ip = ip(10, 0, 0, 5), .port = 6600}.text()), "10.0.0.5:6600");
  EXPECT_EQ((SocketAddrV4{.ip = ip(192, 168, 1, 20), .port = 65535}.text()), "192.168.1.20:65535");
}

TEST(LanServerInfo, NothingWhileStoppedThePortAndCapabilitiesWhileRunning) {
  ServerControl control;
  EXPECT_FALSE(lan_server_info(control));
  EXPECT_FALSE(lan_address(control));

  // The returned generation stands for this run and is what the clear below has to present.
  const uint64_t gen = control.set_running({"ctl", "media", "desk"}, 6604);
  auto info = lan_server_info(control);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first.port, 6604);
  // The address depends on the machine, but the loopback fallback keeps it from being zero.
  EXPECT_NE(info->first.ip.host_order, 0u);
  EXPECT_EQ(info->second.control_capability, "ctl");
  EXPECT_EQ(info->second.media_capability, "media");
  EXPECT_EQ(info->second.desktop_sse_capability, "desk");
  auto addr = lan_address(control);
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->port, 6604);

  control.clear_if_generation(gen);
  EXPECT_FALSE(lan_server_info(control)) << "nothing again once the server task cleared it";
}

}  // namespace
}  // namespace vm
