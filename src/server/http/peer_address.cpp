/*
 * Turns a socket address into the text under which its host is counted, folding the different
 * forms of one host into one key.
 */
#include "server/http/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vm::http {

namespace {

std::string ipv4_text(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

std::string peer_key(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ipv4_text(reinterpret_cast<const sockaddr_in*>(&address)->sin_addr);
  if (address.ss_family != AF_INET6) return {};
  in6_addr a = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
  // The mapped and loopback tests must precede the masking below, which would wipe the bytes that
  // tell these addresses apart.
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4{};
    std::memcpy(&v4, a.s6_addr + 12, sizeof v4);
    return ipv4_text(v4);
  }
  if (IN6_IS_ADDR_LOOPBACK(&a)) return "127.0.0.1";
  // Clears the low 64 bits, leaving the /64 prefix.
  std::memset(a.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, &a, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace vm::http
