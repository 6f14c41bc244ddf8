// The download floor on a clock of its own: arrivals at given times, the floor asked
// every 100 ms as curl's progress calls would, and the moment it is first missed.
#include "features/updater/rate_floor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace vm::updater {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Arrivals {
  milliseconds first{0}, every{1000};  // the first piece's time, then one piece each `every`
  uint64_t bytes = 0;                   // per piece
  int pieces = 0;
};

struct FloorCase {
  const char* name;
  uint64_t floor = 4096;
  milliseconds window = seconds(30);
  std::vector<Arrivals> arrivals;
  // The first miss falls in [from, to]; none: never in the two minutes looked at.
  std::optional<milliseconds> from, to;
};

const FloorCase kCases[] = {
    {.name = "50 kB every 25 s", .arrivals = {{.every = seconds(25), .bytes = 50000, .pieces = 8}},
     .from = seconds(30), .to = milliseconds(30100)},
    {.name = "exactly the floor, each second", .arrivals = {{.bytes = 4096, .pieces = 130}}},
    {.name = "just below the floor", .arrivals = {{.bytes = 4000, .pieces = 130}}, .from = seconds(30),
     .to = milliseconds(30100)},
    {.name = "many small pieces above the floor", .arrivals = {{.every = milliseconds(10), .bytes = 42, .pieces = 12000}}},
    {.name = "bursts every 5 s above the floor", .arrivals = {{.every = seconds(5), .bytes = 25000, .pieces = 26}}},
    {.name = "nothing at all", .from = seconds(30), .to = seconds(30)},
    // A fast start buys nothing for later: 30 s without a byte is below any floor.
    {.name = "1 MB, then silence", .arrivals = {{.bytes = 1000000, .pieces = 1}}, .from = seconds(30),
     .to = milliseconds(30100)},
    {.name = "silence, then a burst and the floor", .arrivals = {{.first = seconds(29), .bytes = 200000, .pieces = 1},
                                                                  {.first = seconds(30), .bytes = 4096, .pieces = 95}}},
    {.name = "the floor, then a stall", .arrivals = {{.bytes = 8192, .pieces = 40}}, .from = seconds(55),
     .to = milliseconds(55100)},
    {.name = "no floor", .floor = 0},
    {.name = "a short window", .window = seconds(8), .arrivals = {{.every = seconds(7), .bytes = 25000, .pieces = 20}},
     .from = seconds(8), .to = milliseconds(8100)},
};

TEST(RateFloor, FirstMiss) {
  for (const FloorCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const RateFloor::Clock::time_point start{};
    RateFloor floor(c.floor, c.window, start);
    struct Piece {
      milliseconds at;
      uint64_t bytes;
    };
    std::vector<Piece> pieces;
    for (const Arrivals& a : c.arrivals)
      for (int i = 0; i < a.pieces; ++i) pieces.push_back({a.first + a.every * i, a.bytes});
    std::sort(pieces.begin(), pieces.end(), [](const Piece& x, const Piece& y) { return x.at < y.at; });
    uint64_t total = 0;
    size_t next = 0;
    std::optional<milliseconds> missed;
    for (milliseconds now{0}; now <= seconds(120) && !missed; now += milliseconds(100)) {
      for (; next < pieces.size() && pieces[next].at <= now; ++next) {
        total += pieces[next].bytes;
        floor.arrived(total, start + pieces[next].at);
      }
      if (floor.missed(start + now)) missed = now;
    }
    if (!c.from) {
      EXPECT_FALSE(missed) << "missed at " << missed->count() << " ms";
      continue;
    }
    ASSERT_TRUE(missed);
    EXPECT_GE(*missed, *c.from);
    EXPECT_LE(*missed, *c.to);
  }
}

}  // namespace
}  // namespace vm::updater
