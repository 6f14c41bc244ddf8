// SSDP search replies and device descriptions come from any host on the LAN.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cast/ssdp.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto location = vm::ssdp_reply_location(input))
    (void)vm::location_fits_source(*location, boost::asio::ip::make_address_v4("10.0.0.9"), {});
  (void)vm::description_friendly_name(input);
  // Every name from the LAN passes here; the result must be short, valid UTF-8.
  const std::string name = vm::clean_lan_name(input);
  if (name.size() > 4 * 256 || !vm::is_valid_utf8(name)) __builtin_trap();
  return 0;
}
