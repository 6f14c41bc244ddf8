/*
 * Turns the address text of a device into a host with a port, or into a numeric IPv4 address, and
 * builds the HTTP base URL that device requests start from. split_host_port does the strict
 * parsing and parse_device_addr wraps it in an error for commands, while device_ipv4 has its own,
 * looser path that also accepts description URLs.
 */
#include "cast/address.h"

#include <arpa/inet.h>

#include "cast/renderer_driver.h"
#include "core/text.h"

namespace vm {

std::optional<HostPort> split_host_port(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(colon + 1);
  if (starts_with(digits, "+")) digits.remove_prefix(1);
  const std::optional<uint64_t> port = parse_uint(digits, 65535);
  if (!port) return std::nullopt;
  return HostPort{std::string(text.substr(0, colon)), static_cast<uint16_t>(*port)};
}

Result<HostPort, CastError> parse_device_addr(const CastDevice& device) {
  auto split = split_host_port(device.address);
  if (!split) return fail(CastError::protocol("bad address: " + device.address));
  return std::move(*split);
}

std::optional<Ipv4> device_ipv4(const CastDevice& device) {
  std::string_view host = device.address;
  if (renderer_driver(device.protocol).address == AddressForm::DescriptionUrl) {
    const size_t scheme = host.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    host.remove_prefix(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  in_addr a{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) return std::nullopt;
  return Ipv4{ntohl(a.s_addr)};
}

std::string device_base_url(std::string_view host, uint16_t port) {
  std::string out = "http://";
  out += host;
  out += ':';
  out += to_text_u(port);
  return out;
}

}  // namespace vm
