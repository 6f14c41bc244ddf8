/*
 * Checks how parse_range turns a Range header and a file size into one range, a request for
 * several, or a refusal.
 */
#include "server/byte_range.h"

#include <gtest/gtest.h>

namespace vm::test {
namespace {

TEST(ByteRange, Cases) {
  struct Case {
    const char* header;
    uint64_t size;
    RangeOutcome outcome;
    uint64_t first, length;
  };
  // A suffix counts from the end: "bytes=-4" of 10 starts at 10 - 4 = 6. An end past the file is
  // cut to it, so "0-18446744073709551615" gives 10 bytes, while a start of 18446744073709551616
  // does not fit 64 bits and is refused. An empty list item is ignored, but a malformed one spoils
  // the whole header.
  const Case cases[] = {
      {"bytes=0-", 10, RangeOutcome::One, 0, 10},
      {"bytes=0-0", 10, RangeOutcome::One, 0, 1},
      {"BYTES=1-2", 10, RangeOutcome::One, 1, 2},
      {"bytes= 3-4 ", 10, RangeOutcome::One, 3, 2},
      {"bytes=-4", 10, RangeOutcome::One, 6, 4},
      {"bytes=9-", 10, RangeOutcome::One, 9, 1},
      {"bytes=10-", 10, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=0-1,4-5", 10, RangeOutcome::Multiple, 0, 0},
      {"bytes=0-1,", 10, RangeOutcome::One, 0, 2},
      {"bytes=0-1,x", 10, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=-", 10, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=", 10, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=+1-2", 10, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=1-+2", 10, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=a-b", 10, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=18446744073709551616-", 10, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=0-18446744073709551615", 10, RangeOutcome::One, 0, 10},
      {"bytes=-1", 0, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeOutcome::Unsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.header, c.size);
    EXPECT_EQ(r.outcome, c.outcome) << c.header;
    // The zeros in the other rows are fillers and are not compared.
    if (c.outcome == RangeOutcome::One) {
      EXPECT_EQ(r.range.first, c.first) << c.header;
      EXPECT_EQ(r.range.length, c.length) << c.header;
    }
  }
}

}  // namespace
}  // namespace vm::test
