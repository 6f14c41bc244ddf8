/*
 * Parses semantic version text strictly and orders the results. Parsing peels the text from the
 * right, first build metadata, then the pre-release, and what is left must be exactly three
 * numbers. Comparison relies on the parser having refused leading zeros in numeric pre-release
 * identifiers.
 */
#include "features/updater/version.h"

#include <charconv>
#include <vector>

namespace vm::updater {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Takes "0" but not "01". A value past 64 bits, such as 18446744073709551616, makes from_chars
// report an error and is refused.
bool parse_number(std::string_view s, uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// With the flag set, "01" fails while "0" and "01a" pass; an empty identifier, as in "a..b",
// always fails.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (numeric_without_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Gives views into `s`, which must outlive them. Empty pieces are kept, so "1..2" yields three,
// the middle one empty.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  auto bad = [&] { return fail("invalid version `" + std::string(text) + "`"); };
  std::string_view rest = text;
  // Cut first because build metadata may hold a dash: "1.0.0+a-b" has no pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(rest.substr(plus + 1), false)) return bad();
    rest = rest.substr(0, plus);
  }
  Version v;
  // Only the first dash separates, so "1.0.0-a-b" has the pre-release "a-b".
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return bad();
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> core = split_dots(rest);
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch))
    return bad();
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A pre-release sorts before its release; identifiers compare numerically when both
  // are numbers, numbers before words, and a longer list wins a common prefix.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  std::vector<std::string_view> pa = split_dots(a.pre), pb = split_dots(b.pre);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = is_digits(pa[i]), nb = is_digits(pb[i]);
    if (na && nb) {
      // Without leading zeros the longer number is the larger, so "9" sorts before "10" with no
      // conversion that could overflow.
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      if (int c = pa[i].compare(pb[i])) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (int c = pa[i].compare(pb[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers were equal, so "alpha" sorts before "alpha.1".
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace vm::updater
