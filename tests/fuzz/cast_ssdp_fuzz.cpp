// SSDP search replies and device descriptions come from any host on the LAN.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cast/ssdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)vm::ssdp_reply_location(input);
  (void)vm::description_friendly_name(input);
  return 0;
}
