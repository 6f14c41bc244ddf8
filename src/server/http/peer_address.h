// The key that counts a peer's connections and file answers: one key per host as far as
// its address can tell. An IPv4-mapped IPv6 address is its IPv4 address (a listener on
// [::] sees IPv4 clients so), ::1 is 127.0.0.1, and an IPv6 peer is its /64: a phone
// takes a new temporary address at will, all within its network's prefix.
#pragma once

#include <sys/socket.h>

#include <string>

namespace vm::http {

// "192.0.2.7", "2001:db8:1:2::/64"; empty for a family that is neither.
std::string peer_key(const sockaddr_storage& address);

}  // namespace vm::http
