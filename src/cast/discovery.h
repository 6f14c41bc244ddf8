// Device discovery: the SSDP search, and the mDNS browse of every kind with a DNS-SD
// service type (renderer_driver.h), in one listening window; the devices found, less
// those at this computer's own addresses, replace the hub's registry.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/result.h"
#include "global_state/cast_records.h"

namespace vm {

class CastHub;

// The window both callers (the desktop command and GET /api/devices) give.
inline constexpr std::chrono::milliseconds kDiscoveryWindow{3000};

// The one way a device record is made: id "{protocol}:{address}", the name cleaned
// (clean_lan_name), the capabilities of its kind (renderer_driver.h) and `online` true.
CastDevice new_cast_device(CastProtocol protocol, std::string name, std::string address);

struct DiscoveryOptions {
  std::chrono::milliseconds window = kDiscoveryWindow;
  std::chrono::milliseconds description_timeout{10000};
  // Where the blocking halves run; nullptr: the process's device pool. Sockets belong
  // to the network namespace of the thread that opens them.
  boost::asio::thread_pool* pool = nullptr;
};

// What one scan saw: the SSDP outcome, and the devices of each mDNS kind in the order
// of the kinds (empty when the mDNS daemon cannot be reached).
struct ScanOutcome {
  Result<std::vector<CastDevice>> ssdp = std::vector<CastDevice>{};
  std::vector<CastDevice> mdns;
};

// Runs the SSDP search and the mDNS browses at the same time on the device pool;
// completes when all have.
boost::asio::awaitable<ScanOutcome> scan_renderers(DiscoveryOptions options);

// The address literal a device lives at: the URL host of a description URL address,
// the host part of a "{host}:{port}" (the address form of its kind). Nothing when there is
// none, or it is a name rather than an IPv4 or IPv6 literal.
std::optional<boost::asio::ip::address> device_ip(const CastDevice& device);

// Every address of this computer's interfaces (IPv4 and IPv6); nothing when the list
// cannot be read.
std::optional<std::vector<boost::asio::ip::address>> own_addresses();

// The scan's devices in order (DLNA first; a failed SSDP half counts as none), the
// first of each id kept, those at one of `own` dropped (none when `own` is nothing).
std::vector<CastDevice> discovered_devices(ScanOutcome scan,
                                           const std::optional<std::vector<boost::asio::ip::address>>& own);

// Scans for the window, then makes the devices found (less this computer's own) the
// registry and returns them in order. Never fails: nothing found is an empty list,
// which empties the registry.
boost::asio::awaitable<std::vector<CastDevice>> discover(CastHub& hub, DiscoveryOptions options = {});

}  // namespace vm
