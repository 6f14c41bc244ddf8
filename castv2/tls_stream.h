// The TLS client stream under a Cast connection (OpenSSL 3): a non-blocking socket whose
// every wait is bounded, a handshake run by the first read or write, and no closing
// alert when it is dropped.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "castv2/byte_stream.h"
#include "castv2/error.h"

typedef struct ssl_st SSL;

namespace vm::castv2 {

// Initialises the TLS library once for the process; later calls do nothing. Connecting
// calls it too, so an application that forgets it loses nothing.
void install_default_crypto_provider();

enum class ServerNameKind { Address, Dns };
// An IPv4 or IPv6 literal, or a DNS name (labels of letters, digits, '-' and '_').
// Anything else fails with InvalidDnsName.
CastResult<ServerNameKind> classify_server_name(const std::string& host);

// A TLS session for `host` that sends the name only when it is a DNS name and accepts
// any certificate; handshake signatures are still checked. Fails with Tls.
CastResult<SSL*> new_tls_session(const std::string& host, ServerNameKind kind);

class TlsStream final : public ByteStream {
 public:
  // Takes ownership of the connected non-blocking socket and the session. The handshake
  // ends within `handshake_timeout` and by `handshake_deadline` when one is given.
  TlsStream(int fd, SSL* ssl, std::chrono::milliseconds handshake_timeout, Deadline handshake_deadline = std::nullopt);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // A closing alert from the device reads as the end of the stream; a TCP close without
  // one fails with the TLS library's text.
  CastResult<size_t> read_some(uint8_t* buf, size_t len) override;
  CastResult<size_t> write_some(const uint8_t* buf, size_t len) override;
  void set_deadline(Deadline deadline) override { deadline_ = deadline; }

  struct SocketState;

 private:
  CastStatus handshake();
  // Runs one TLS call to completion, waiting on the socket as it asks. The deadline is
  // checked before every TLS call, so data that keeps arriving cannot outlast it.
  template <class Op>
  CastResult<size_t> drive(Op op, Deadline deadline);

  int fd_;
  SSL* ssl_;
  std::unique_ptr<SocketState> socket_;
  std::chrono::milliseconds handshake_timeout_;
  Deadline handshake_deadline_;
  bool handshaken_ = false;
  Deadline deadline_;
};

}  // namespace vm::castv2
