/*
 * Parses renderer numbers strictly and converts positions to whole seconds without undefined
 * casts.
 */
#include "cast/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace vm {

std::optional<double> parse_finite_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars accepts a minus but no plus, so one plus is stripped above; without this test
    // "+-5" would be read as -5.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0.0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // The whole text must be consumed: "12abc" fails instead of giving 12.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

uint64_t whole_seconds(double seconds) {
  if (std::isnan(seconds) || seconds <= 0.0) return 0;
  // 2^64 is exact as a double; casting anything at or above it is undefined.
  constexpr double kTop = 18446744073709551616.0;
  if (seconds >= kTop) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(seconds);
}

}  // namespace vm
