// The floor a download must keep: `bytes_per_second` over every `window` of the request,
// counted on what arrived in that window. A rate measured over the last few seconds
// lets a burst every so often pass for a steady flow; a count over the whole window
// does not.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace vm::updater {

class RateFloor {
 public:
  using Clock = std::chrono::steady_clock;

  RateFloor(uint64_t bytes_per_second, std::chrono::milliseconds window, Clock::time_point start);

  // `total` bytes had arrived by `now`; times never go back.
  void arrived(uint64_t total, Clock::time_point now);
  // True when less than the floor arrived over the last window; never before the request
  // has run for a whole window.
  bool missed(Clock::time_point now) const;

 private:
  // What had arrived by `at`, the last arrival folded into a mark opened at `opened`.
  // Arrivals less than a slice apart share a mark, so a window holds a bounded number.
  struct Mark {
    Clock::time_point opened, at;
    uint64_t total;
  };
  static constexpr int kSlicesPerWindow = 64;

  uint64_t bytes_per_second_;
  std::chrono::milliseconds window_;
  Clock::duration slice_;
  Clock::time_point start_;
  std::deque<Mark> marks_;
};

}  // namespace vm::updater
