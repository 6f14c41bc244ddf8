/*
 * Reads, prints and orders semantic versions. parse_semver cuts the text from the right, first the
 * build, then the pre-release, and checks each tail before it reads the three core numbers.
 * compare_semver splits the pre-release lists again with the same split_dots and relies on what
 * parsing checked: without leading zeros, the longer of two digit strings is the larger number.
 */
#include "core/semver.h"

#include <vector>

#include "core/text.h"

namespace vm {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool parse_number(std::string_view s, uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  // Digits alone can still overflow: 18446744073709551616 is one past the largest uint64_t, and
  // the version is then refused.
  std::optional<uint64_t> v = parse_u64(s);
  if (!v) return false;
  out = *v;
  return true;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and an empty text gives one empty piece, so
// "1.2.3-" fails in valid_identifiers. The views point into `s`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool valid_identifiers(std::string_view s, bool pre_release) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

}  // namespace

std::string SemVer::text() const {
  std::string s = to_text_u(major) + "." + to_text_u(minor) + "." + to_text_u(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&] { return fail("invalid version `" + std::string(text) + "`"); };
  SemVer v;
  std::string_view rest = text;
  // The build goes first because it may itself hold a "-": "1.2.3+a-b" is a release with build
  // "a-b", not a pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return bad();
    rest = rest.substr(0, plus);
  }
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

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A pre-release sorts before its release; identifiers compare numerically when both
  // are numbers (any length: by length, then by digits), numbers before words, and a
  // longer list wins a common prefix.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  std::vector<std::string_view> pa = split_dots(a.pre), pb = split_dots(b.pre);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = is_digits(pa[i]), nb = is_digits(pb[i]);
    if (na && nb) {
      // As plain text "10" would sort before "9"; comparing lengths first (1 < 2) puts "9" first,
      // and no conversion means no overflow.
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      if (int c = pa[i].compare(pb[i])) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (int c = pa[i].compare(pb[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace vm
