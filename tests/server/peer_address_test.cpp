#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "server/http/peer_address.h"

namespace vm::http {
namespace {

sockaddr_storage address_of(const char* text) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
    v6->sin6_family = AF_INET6;
  }
  return ss;
}

TEST(PeerAddress, OneHostIsOneKey) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},  // an IPv4 client of a listener on [::]
      {"::1", "127.0.0.1"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"192.168.1.20", "192.168.1.20"},
      {"192.168.1.21", "192.168.1.21"},
      // A phone's temporary addresses: one prefix, one peer.
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1c2d:3e4f:5a6b:7c8d", "fe80::/64"},
      // Compatible, not mapped: an IPv6 address like any other.
      {"::127.0.0.2", "::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_key(address_of(c.address)), c.key) << c.address;
}

}  // namespace
}  // namespace vm::http
