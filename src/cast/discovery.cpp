/*
 * Finds renderers on the local network and turns what answered into the hub's device list. A scan
 * runs two blocking searches side by side on a thread pool, and a coroutine waits for both. Their
 * results are then merged into one ordered list, from which repeated ids and devices at this
 * computer's own addresses are dropped. The merging step does no network work, so it can be run on
 * a made-up scan result. An error in one search leaves the other's devices in place, and an
 * exception that ends the whole scan counts as nothing found.
 */
#include "cast/discovery.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <exception>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "cast/address.h"
#include "cast/hub.h"
#include "cast/mdns.h"
#include "cast/renderer_driver.h"
#include "cast/ssdp.h"
#include "core/text.h"
#include "global_state/blocking_pool.h"

namespace vm {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

// Both browses share one daemon connection and one thread: they only wait.
std::vector<CastDevice> browse_mdns(std::chrono::milliseconds window) noexcept {
  try {
    auto browser = MdnsBrowser::create();
    if (!browser) return {};
    // One absolute end point serves every kind: with a 3000 ms window two kinds share the same 3
    // seconds instead of getting 3 seconds each.
    const auto deadline = std::chrono::steady_clock::now() + window;
    std::vector<std::shared_ptr<MdnsBrowser::Browse>> browses;
    // Every browse is started before the first collect, so the later kinds are already listening
    // while an earlier one is being collected.
    for (const RendererDriver& kind : renderer_drivers())
      if (!kind.mdns_service.empty()) browses.push_back((*browser)->start(kind.mdns_service, kind.kind));
    std::vector<CastDevice> devices;
    for (const auto& browse : browses)
      for (auto& d : (*browser)->collect(browse, deadline)) devices.push_back(std::move(d));
    return devices;
  } catch (...) {
    // An exception here also discards devices already gathered from earlier kinds. It must not
    // leave the function, since noexcept would end the process.
    return {};
  }
}

Result<std::vector<CastDevice>> search_ssdp(const DiscoveryOptions& options) noexcept {
  try {
    return ssdp_search(SsdpOptions{options.window, options.description_timeout});
  } catch (const std::exception& e) {
    return fail(std::string("ssdp search: ") + e.what());
  } catch (...) {
    return fail("ssdp search failed");
  }
}

// Compares the address bytes only (an interface's IPv6 scope plays no part).
bool same_address(const address& a, const address& b) {
  if (a.is_v4() && b.is_v4()) return a.to_v4() == b.to_v4();
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  // Mixed families never match, so an IPv4 address written in its IPv6-mapped form differs from
  // the plain IPv4 one.
  return false;
}

}  // namespace

CastDevice new_cast_device(CastProtocol protocol, std::string name, std::string address) {
  CastDevice d;
  // Built before `address` is moved from below. The id depends on protocol and address alone, so a
  // renamed device keeps its id.
  d.id = std::string(cast_protocol_name(protocol)) + ":" + address;
  // Names come from any host of the LAN: each one ends up in every state answer and
  // every cast event.
  d.name = clean_lan_name(name);
  d.protocol = protocol;
  d.address = std::move(address);
  d.capabilities = renderer_driver(protocol).capabilities;
  return d;
}

asio::awaitable<ScanOutcome> scan_renderers(DiscoveryOptions options) {
  auto& pool = options.pool ? *options.pool : device_pool();
  // Results of co_spawn must be default-constructible: the SSDP half fills a ScanOutcome.
  auto ssdp_task = [options]() -> asio::awaitable<ScanOutcome> {
    ScanOutcome half;
    half.ssdp = search_ssdp(options);
    co_return half;
  };
  auto mdns_task = [window = options.window]() -> asio::awaitable<std::vector<CastDevice>> {
    co_return browse_mdns(window);
  };
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(pool, std::move(ssdp_task), asio::deferred),
                                                       asio::co_spawn(pool, std::move(mdns_task), asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, ssdp_error, outcome, mdns_error, mdns] = co_await std::move(wait);
  (void)order;
  // A task that threw leaves a default ScanOutcome, whose SSDP half would read as a successful
  // empty search, so the failure is written in explicitly.
  if (ssdp_error) outcome.ssdp = fail("ssdp search failed");
  if (!mdns_error) outcome.mdns = std::move(mdns);
  co_return std::move(outcome);
}

std::optional<address> device_ip(const CastDevice& device) {
  std::string host;
  if (renderer_driver(device.protocol).address == AddressForm::DescriptionUrl) {
    auto url = boost::urls::parse_uri_reference(device.address);
    if (!url || !url->has_authority()) return std::nullopt;
    // The host as written: a bracketed IPv6 host is not taken for an address.
    host = std::string(url->encoded_host());
  } else {
    auto split = split_host_port(device.address);
    if (!split) return std::nullopt;
    host = std::move(split->host);
  }
  boost::system::error_code ec;
  // Parses literals only and does no name lookup: a host name sets `ec` and yields nothing.
  address ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return ip;
}

std::optional<std::vector<address>> own_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<address> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs may list an interface without an address, which leaves this pointer null.
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // The system stores the address in network byte order, while address_v4 takes its integer in
      // host order.
      out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
      out.push_back(asio::ip::address_v6(bytes));
    }
  }
  freeifaddrs(list);
  return out;
}

std::vector<CastDevice> discovered_devices(ScanOutcome scan, const std::optional<std::vector<address>>& own) {
  std::vector<CastDevice> candidates;
  // SSDP devices go in first, so on a shared id the SSDP record is the one kept.
  if (scan.ssdp) candidates = std::move(scan.ssdp).value();
  for (auto& d : scan.mdns) candidates.push_back(std::move(d));

  std::vector<CastDevice> kept;
  std::unordered_set<std::string> ids;
  for (auto& d : candidates) {
    if (!ids.insert(d.id).second) continue;
    if (own) {
      // A device whose address is no IP literal cannot be compared, so it is kept.
      if (auto ip = device_ip(d)) {
        bool mine = false;
        for (const auto& a : *own) mine = mine || same_address(*ip, a);
        if (mine) continue;
      }
    }
    kept.push_back(std::move(d));
  }
  return kept;
}

asio::awaitable<std::vector<CastDevice>> discover(CastHub& hub, DiscoveryOptions options) {
  std::vector<CastDevice> devices;
  try {
    auto scan_op = scan_renderers(options);
    ScanOutcome scan = co_await std::move(scan_op);
    // The own addresses are read after the scan, so an interface that came up during the window is
    // included.
    devices = discovered_devices(std::move(scan), own_addresses());
  } catch (...) {
    devices.clear();
  }
  hub.replace_devices(devices);
  co_return devices;
}

}  // namespace vm
