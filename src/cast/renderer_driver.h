// The renderer kinds, one row each: how a command reaches a device of the kind, how the
// poller reads its playback, how discovery finds it and how its device record reads.
// Every kind of CastProtocol has its row: a kind without one does not compile.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cast/device_command.h"
#include "cast/poller.h"
#include "global_state/cast_records.h"

namespace vm {

// How a device's `address` is written.
enum class AddressForm : uint8_t {
  DescriptionUrl,  // the URL of its description document (the SSDP LOCATION)
  HostPort,        // "{host}:{port}"
};

struct RendererDriver {
  CastProtocol kind = CastProtocol::Dlna;
  // Carries out one command; nothing on success, else the renderer's CastError.
  boost::asio::awaitable<CastOutcome> (*command)(CastDevice device, DeviceCommand command) = nullptr;
  // One poll: reads the playback from the renderer, never changes it.
  boost::asio::awaitable<Result<PlaybackStatus, CastError>> (*poll)(CastDevice device) = nullptr;
  // The DNS-SD service type browsed for the kind; empty: the SSDP search finds it.
  std::string_view mdns_service;
  // The TXT key whose value (also an empty one) names a device found by mDNS; empty, or
  // the key absent: the service's instance name.
  std::string_view mdns_name_key;
  AddressForm address = AddressForm::HostPort;
  CastCapabilities capabilities;  // what every device of the kind offers
  // A file that does not play directly goes out as an HLS stream; else every file as it is.
  bool hls_stream = false;
  // Reports a moment of position 0 with duration 0 as a file ends: no move (poller rules).
  bool end_blip = false;
};

// The row of `kind`. A value that is no kind of CastProtocol gets a row whose command and
// poll fail with Protocol "unknown renderer protocol".
const RendererDriver& renderer_driver(CastProtocol kind);

// Every kind's row, in the order of CastProtocol.
std::span<const RendererDriver> renderer_drivers();

}  // namespace vm
