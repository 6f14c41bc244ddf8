// Receivers found by mDNS/DNS-SD (the kinds with a service type in renderer_driver.h),
// browsed through the system's avahi-daemon (D-Bus system bus;
// DBUS_SYSTEM_BUS_ADDRESS is honoured).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "global_state/cast_records.h"
#include "global_state/lan_address.h"

namespace vm {

// The part of a full service name before the first "._"; the whole name without one.
std::string mdns_instance_name(std::string_view full_name);

// The address a service is reached at: ascending by value, link-local (169.254/16)
// behind all others; nothing for an empty list.
std::optional<Ipv4> choose_service_ipv4(std::vector<Ipv4> addresses);

// One resolved service as the browser reports it, addresses gathered across all its
// resolutions. `txt` holds the raw TXT strings ("key=value" or "key").
struct ResolvedService {
  std::string full_name;  // "{instance}.{type}.{domain}."
  uint16_t port = 0;
  std::vector<Ipv4> ipv4;
  std::vector<std::string> txt;
};

// The TXT value of `key` (exact, case-sensitive; the first occurrence): the empty text
// for a key without a value or with a value that is not UTF-8; nothing when absent.
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key);

// The device of a resolution: nothing without an IPv4 address. Named by the TXT value
// of its kind's name key when present (also when empty), else by its instance name
// (renderer_driver.h: a Chromecast by "fn", an AirPlay receiver by its instance name).
std::optional<CastDevice> device_from_service(CastProtocol protocol, const ResolvedService& service);

// One connection to the mDNS daemon for one scan, shared by its browses. Dropping the
// last handle shuts the connection down on a thread of its own (not waited for).
class MdnsBrowser {
 public:
  // Fails when the daemon (or the system bus) cannot be reached.
  static Result<std::shared_ptr<MdnsBrowser>> create();
  ~MdnsBrowser();
  MdnsBrowser(const MdnsBrowser&) = delete;
  MdnsBrowser& operator=(const MdnsBrowser&) = delete;

  struct Browse;
  // Starts browsing a service type ("_googlecast._tcp.local."); nothing when the
  // daemon refuses it.
  std::shared_ptr<Browse> start(std::string_view service_type, CastProtocol protocol);
  // Blocks until the deadline (or until the daemon goes away), then returns the devices
  // of the browse, one per full name, the latest resolution winning.
  std::vector<CastDevice> collect(const std::shared_ptr<Browse>& browse, std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  explicit MdnsBrowser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vm
