// A Cast v2 connection to a device: TLS over TCP, carrying the message layer that the
// connection, heartbeat, receiver and media channels share.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "castv2/byte_stream.h"
#include "castv2/error.h"
#include "castv2/message_manager.h"

namespace vm::castv2 {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};
// Host and port to addresses, in the order to try them. `numeric` says the host is an
// address literal. Fails with Io and the resolver's text.
using Resolver = std::function<CastResult<std::vector<SocketAddress>>(const std::string& host, uint16_t port,
                                                                      bool numeric)>;
// The system resolver (getaddrinfo).
CastResult<std::vector<SocketAddress>> system_resolve(const std::string& host, uint16_t port, bool numeric);

struct ConnectOptions {
  std::chrono::milliseconds connect_timeout{5000};    // each TCP connect attempt
  std::chrono::milliseconds handshake_timeout{5000};  // the TLS handshake (first write)
  std::chrono::milliseconds reply_timeout{15000};     // each send and each awaited reply
  // One budget for everything on this connection, connecting included: every wait
  // ends by then whatever the timeouts above allow.
  Deadline deadline;
  Resolver resolve = system_resolve;
};

// Owned by one task on one thread; dropping it closes the TCP connection without a TLS
// closing alert.
struct CastConnection {
  std::shared_ptr<MessageManager> manager;
};

// A connection over any byte stream (tests drive one from memory or a socketpair).
CastConnection make_connection(std::unique_ptr<ByteStream> stream, MessageOptions options = {});

// Resolves `host` (an address literal or a DNS name), connects to the first address
// that accepts and prepares TLS without verifying the device's certificate (devices
// present self-signed ones); server-name indication only for DNS names. The handshake
// runs inside the first write, so its failure is that write's Io error. Fails with
// InvalidDnsName before any network activity, Tls when the session cannot be created,
// Io "could not resolve to any addresses", the last address's connect error, or
// "timed out".
CastResult<CastConnection> cast_connect(const std::string& host, uint16_t port, ConnectOptions options = {});

}  // namespace vm::castv2
