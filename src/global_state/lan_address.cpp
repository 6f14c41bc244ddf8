/*
 * Works out which IPv4 address other machines on the network can use to reach this one, and pairs
 * it with the running server's port. The kernel's choice of source address comes first, then the
 * first usable interface, then loopback. Addresses are held in host byte order and converted at
 * the socket calls.
 */
#include "global_state/lan_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vm {

namespace {

bool usable(Ipv4 a) { return (a.host_order >> 24) != 127 && a.host_order != 0; }

}  // namespace

// Prints the highest byte first: 0xC0A80105 becomes 192.168.1.5.
std::string Ipv4::text() const {
  return std::to_string(host_order >> 24) + "." + std::to_string((host_order >> 16) & 255) + "." +
         std::to_string((host_order >> 8) & 255) + "." + std::to_string(host_order & 255);
}

std::string SocketAddrV4::text() const { return ip.text() + ":" + std::to_string(port); }

Ipv4 choose_lan_address(std::optional<Ipv4> route_source, const std::vector<InterfaceAddress>& interfaces) {
  if (route_source && usable(*route_source)) return *route_source;
  for (const auto& entry : interfaces)
    if (entry.is_ipv4 && usable(entry.ip)) return entry.ip;
  return Ipv4{0x7f000001};
}

// A connected UDP socket makes the kernel pick the route and its source address;
// connect() on UDP sends nothing.
std::optional<Ipv4> route_source_towards(Ipv4 destination) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9);
  dst.sin_addr.s_addr = htonl(destination.host_order);
  std::optional<Ipv4> result;
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // After connect(), the socket's local address is the source the kernel chose.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
      result = Ipv4{ntohl(local.sin_addr.s_addr)};
  }
  close(fd);
  return result;
}

std::vector<InterfaceAddress> list_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, and its family can't be read.
    if (!it->ifa_addr) continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name ? it->ifa_name : "";
    if (it->ifa_addr->sa_family == AF_INET) {
      entry.is_ipv4 = true;
      entry.ip.host_order = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    } else if (it->ifa_addr->sa_family != AF_INET6) {
      continue;
    }
    out.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return out;
}

Ipv4 machine_lan_address() {
  // An address reserved for documentation, so it normally matches the default route rather than a
  // local network.
  auto route = route_source_towards(Ipv4{0xC0000200});  // 192.0.2.0
  // Interfaces are listed only when the route gives nothing usable.
  return route && usable(*route) ? *route : choose_lan_address(std::nullopt, list_interface_addresses());
}

// The address is looked up on each call, so it follows network changes; a stopped server returns
// before any lookup.
std::optional<std::pair<SocketAddrV4, LanCapabilities>> lan_server_info(const ServerControl& control) {
  auto running = control.running();
  if (!running) return std::nullopt;
  return std::make_pair(SocketAddrV4{machine_lan_address(), running->port}, std::move(running->capabilities));
}

std::optional<SocketAddrV4> lan_address(const ServerControl& control) {
  auto info = lan_server_info(control);
  if (!info) return std::nullopt;
  return info->first;
}

}  // namespace vm
