#include "features/updater/rate_floor.h"

namespace vm::updater {

RateFloor::RateFloor(uint64_t bytes_per_second, std::chrono::milliseconds window, Clock::time_point start)
    : bytes_per_second_(bytes_per_second),
      window_(window),
      slice_(std::chrono::duration_cast<Clock::duration>(window) / kSlicesPerWindow),
      start_(start) {
  marks_.push_back({start, start, 0});
}

void RateFloor::arrived(uint64_t total, Clock::time_point now) {
  Mark& last = marks_.back();
  if (now - last.opened < slice_) {
    last.at = now;
    last.total = total;
  } else {
    marks_.push_back({now, now, total});
  }
  // The newest mark at or before the window's start is the base of every later window.
  const Clock::time_point cut = now - window_;
  while (marks_.size() >= 2 && marks_[1].at <= cut) marks_.pop_front();
}

bool RateFloor::missed(Clock::time_point now) const {
  if (bytes_per_second_ == 0 || now - start_ < window_) return false;
  const Clock::time_point cut = now - window_;
  // The base is what had surely arrived by the cut: a mark that straddles it is left out,
  // so what arrived just before the window may count in it, never the reverse.
  uint64_t base = 0;
  for (const Mark& m : marks_) {
    if (m.at > cut) break;
    base = m.total;
  }
  const uint64_t in_window = marks_.back().total - base;
  return in_window * 1000 < bytes_per_second_ * static_cast<uint64_t>(window_.count());
}

}  // namespace vm::updater
