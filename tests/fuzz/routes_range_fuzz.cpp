// Range and date headers from the network against the file response's readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/byte_range.h"
#include "server/http/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the file size, so that empty and tiny files are covered.
  const uint64_t file_size = size ? (static_cast<uint64_t>(data[0]) * 977) % 5000 : 0;
  const auto r = vm::parse_range(text, file_size);
  if (r.outcome == vm::RangeOutcome::One) {
    // A satisfiable range never leaves the file and is never empty.
    if (r.range.length == 0 || r.range.first >= file_size || r.range.length > file_size - r.range.first) std::abort();
  }
  if (auto t = vm::http::parse_http_date(text)) {
    // Whatever form was read, the date written back reads as the same second.
    if (*t >= 0 && *t < 253402300800 && vm::http::parse_http_date(vm::http::http_date(*t)) != t) std::abort();
  }
  return 0;
}
