/*
 * Parses a Range header in two steps: the whole list is checked for syntax, then a lone range is
 * fitted to the file size. One malformed element therefore makes the outcome Unsatisfiable even
 * among several good ones.
 */
#include "server/byte_range.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/text.h"

namespace vm {

RangeParse parse_range(std::string_view header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  RangeParse bad{RangeOutcome::Unsatisfiable, {}};
  header = trim_ows(header);
  if (header.size() < kUnit.size() || !iequals_ascii(header.substr(0, kUnit.size()), kUnit)) return bad;
  header.remove_prefix(kUnit.size());
  struct Bounds {
    std::optional<uint64_t> first, last;
  };
  std::vector<Bounds> ranges;
  size_t start = 0;
  // After the last element `start` is one past the end, which stops the loop.
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view part = trim_ows(header.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;  // "a-b, , c-d": empty elements are allowed by the grammar
    const auto dash = part.find('-');
    if (dash == std::string_view::npos) return bad;
    Bounds s;
    std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
    if (!a.empty()) {
      // A leading plus is refused here, ahead of the number parser.
      if (a.front() == '+' || !(s.first = parse_u64(a))) return bad;
    }
    if (!b.empty()) {
      if (b.front() == '+' || !(s.last = parse_u64(b))) return bad;
    }
    if (!s.first && !s.last) return bad;
    if (s.first && s.last && *s.last < *s.first) return bad;
    ranges.push_back(s);
  }
  if (ranges.empty()) return bad;
  if (ranges.size() > 1) return {RangeOutcome::Multiple, {}};
  const Bounds& s = ranges.front();
  // For 1000 bytes, "-200" gives first 800 and length 200, and "-5000" gives the whole file.
  if (!s.first) {  // suffix: the last N bytes
    if (*s.last == 0 || size == 0) return bad;
    const uint64_t n = std::min(*s.last, size);
    return {RangeOutcome::One, {size - n, n}};
  }
  // Also catches an empty file, so size - 1 below cannot wrap.
  if (*s.first >= size) return bad;
  // The end is inclusive: "900-5000" of 1000 bytes ends at 999 and has length 100.
  const uint64_t last = s.last ? std::min(*s.last, size - 1) : size - 1;
  return {RangeOutcome::One, {*s.first, last - *s.first + 1}};
}

}  // namespace vm
