// Follows the machine's LAN address: the kernel's address and route changes wake a thread
// that reads the address again and tells a listener when it differs from the last one.
// A page that shows the phone link then reads it anew (a Wi-Fi that came up after the
// app, a new DHCP lease).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/result.h"
#include "global_state/lan_address.h"

namespace vm {

inline constexpr const char* kLanAddressEvent = "server:lan-address";

class LanAddressWatch {
 public:
  using Changed = std::function<void(const Ipv4&)>;
  struct Options {
    // Changes come in bursts (link, address, route): the address is read once they settle.
    std::chrono::milliseconds settle{300};
    // Without netlink (a sandbox that refuses it) the address is read this often instead.
    std::chrono::milliseconds fallback_period{5000};
  };
  // `changed` runs on the watch's thread.
  static Result<std::unique_ptr<LanAddressWatch>> start(Changed changed, Options options);
  static Result<std::unique_ptr<LanAddressWatch>> start(Changed changed) { return start(std::move(changed), {}); }
  ~LanAddressWatch();
  LanAddressWatch(const LanAddressWatch&) = delete;
  LanAddressWatch& operator=(const LanAddressWatch&) = delete;

 private:
  LanAddressWatch(int netlink_fd, int stop_fd, Changed changed, Options options);
  void run();

  int netlink_fd_;  // -1: read on the fallback period
  int stop_fd_;
  Changed changed_;
  Options options_;
  Ipv4 last_;
  std::thread thread_;
};

// The event's payload: {"address":"a.b.c.d"}.
std::string lan_address_payload(const Ipv4& ip);

}  // namespace vm
