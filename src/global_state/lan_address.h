// Where other devices on the LAN reach our server: the source address of the route
// towards 192.0.2.0, else the first usable interface address, else 127.0.0.1. Worked
// out afresh at each call; no packet is sent.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "global_state/server_control.h"

namespace vm {

struct Ipv4 {
  uint32_t host_order = 0;  // a.b.c.d as (a << 24) | …
  std::string text() const;
  bool operator==(const Ipv4&) const = default;
};

struct SocketAddrV4 {
  Ipv4 ip;
  uint16_t port = 0;
  std::string text() const;  // "a.b.c.d:port"
};

// One entry of the interface list: IPv4 or IPv6 (an IPv6 entry never qualifies).
struct InterfaceAddress {
  std::string name;
  bool is_ipv4 = false;
  Ipv4 ip;
};

// The choice itself, over the answers of the two lookups (nullopt: lookup failed or
// gave an IPv6 address).
Ipv4 choose_lan_address(std::optional<Ipv4> route_source, const std::vector<InterfaceAddress>& interfaces);

// The platform lookups.
std::optional<Ipv4> route_source_towards(Ipv4 destination);
std::vector<InterfaceAddress> list_interface_addresses();

// The address other devices reach this machine on now (the choice above, read afresh).
Ipv4 machine_lan_address();

std::optional<std::pair<SocketAddrV4, LanCapabilities>> lan_server_info(const ServerControl& control);
std::optional<SocketAddrV4> lan_address(const ServerControl& control);

}  // namespace vm
