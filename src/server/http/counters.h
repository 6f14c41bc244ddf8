// What the HTTP side of the process holds at this moment, for the bounds it keeps and
// for the tests and benchmarks that check them. Process-wide: every server adds to the
// same counters.
#pragma once

#include <atomic>
#include <cstdint>

namespace vm::http {

struct HeldCounters {
  std::atomic<int64_t> connections{0};      // open connections, both protocols
  std::atomic<int64_t> file_bodies{0};      // descriptors owned by file answers (own_fd)
  std::atomic<int64_t> body_bytes{0};       // request body bytes kept (HTTP/2 buffers and reads)
  std::atomic<int64_t> header_bytes{0};     // decoded HTTP/2 header names and values kept
  std::atomic<int64_t> h2_streams{0};       // open HTTP/2 streams
  std::atomic<int64_t> head_bytes{0};       // what the unfinished heads of open connections hold
};

HeldCounters& held_counters();

}  // namespace vm::http
