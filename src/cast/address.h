// Renderer addresses: "{host}:{port}" texts and the HTTP base URL built from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "global_state/cast_records.h"
#include "global_state/lan_address.h"

namespace vm {

struct HostPort {
  std::string host;
  uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// Splits at the last ':'. The part after it must be a decimal number from 0 to 65535
// (digits, at most one leading '+', no white space); the host before it may be empty.
// Nothing when there is no ':' or the port part is not such a number.
std::optional<HostPort> split_host_port(std::string_view text);

// The device's `address` as host and port; Protocol "bad address: {address}" when
// split_host_port gives nothing.
Result<HostPort, CastError> parse_device_addr(const CastDevice& device);

// "http://{host}:{port}"
std::string device_base_url(std::string_view host, uint16_t port);

// The device's IPv4 address: the host of its description URL or of its "{host}:{port}"
// (the address form of its kind).
// Nothing when that host is no dotted IPv4 address.
std::optional<Ipv4> device_ipv4(const CastDevice& device);

}  // namespace vm
