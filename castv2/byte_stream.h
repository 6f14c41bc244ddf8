// The byte stream under a Cast connection: the TLS stream in production, memory or a
// socketpair in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "castv2/error.h"

namespace vm::castv2 {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte, or returns 0 at the end of the stream. Fails with Io.
  virtual CastResult<size_t> read_some(uint8_t* buf, size_t len) = 0;
  // Writes at least one byte, or returns 0 when the stream accepts none. Fails with Io.
  virtual CastResult<size_t> write_some(const uint8_t* buf, size_t len) = 0;
  // Bounds the reads and writes that follow; past it they fail with Io "timed out".
  virtual void set_deadline(Deadline deadline) { (void)deadline; }
};

}  // namespace vm::castv2
