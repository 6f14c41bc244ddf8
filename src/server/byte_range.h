// The "range" header of a file request: one byte range, or why none is served.
#pragma once

#include <cstdint>
#include <string_view>

namespace vm {

struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
};
enum class RangeOutcome { None, One, Multiple, Unsatisfiable };
struct RangeParse {
  RangeOutcome outcome = RangeOutcome::None;
  ByteRange range;
};

// The single range of "bytes=…" for a file of `size` bytes, clipped to the file (a
// suffix range takes the last bytes). Multiple for more than one range (not served),
// Unsatisfiable for another unit, a malformed or reversed range, or one that starts
// past the end.
RangeParse parse_range(std::string_view header, uint64_t size);

}  // namespace vm
