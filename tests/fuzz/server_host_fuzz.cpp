// Host header values from the network against the LAN Host rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.h"
#include "server/access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view host(reinterpret_cast<const char*>(data), size);
  const bool accepted = vm::is_lan_host(host);
  if (accepted) {
    // What the rules guarantee for every accepted value.
    if (host.find('@') != std::string_view::npos || !vm::is_visible_ascii(host) || host.empty()) std::abort();
    if (host.find_first_of(" /?#") != std::string_view::npos) std::abort();
  }
  // A port suffix never changes the verdict on a host without brackets or colons.
  if (!host.empty() && host.find_first_of(":[]") == std::string_view::npos) {
    std::string with_port(host);
    with_port += ":6600";
    if (vm::is_lan_host(with_port) != accepted) std::abort();
  }
  return 0;
}
