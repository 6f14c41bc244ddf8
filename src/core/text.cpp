/*
 * Trims, checks, cleans and converts text byte by byte, with no use of the locale. utf8_step is
 * the one UTF-8 decoder: is_valid_utf8, lossy_utf8 and clean_lan_name walk the text by its result,
 * forward by n for a valid sequence and by -n for an invalid one. Numbers go through std::to_chars
 * and std::from_chars, and the parsers return none unless the whole text was used.
 */
#include "core/text.h"

#include <charconv>

namespace vm {

namespace {

std::string_view trim_set(std::string_view s, std::string_view set) {
  const size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

}  // namespace

std::string_view trim_ows(std::string_view s) { return trim_set(s, " \t"); }
std::string_view trim_space(std::string_view s) { return trim_set(s, " \t\r\n\f\v"); }

// `i` must be less than s.size(), since the lead byte is read unchecked. The result is never 0, so
// loops that step by it always advance. For E2 82 41 the third byte is no continuation byte, so
// the result is -2 and the next step starts at 41.
int utf8_step(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need;
  // Only the first continuation byte has a narrower range: after E0 and F0 it rules out overlong
  // forms, after ED the surrogates, and after F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) { need = 2; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) { need = 3; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) { need = 3; hi = 0x8F; }
  else return -1;
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const unsigned char x = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return -k;
  }
  return need + 1;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    int n = utf8_step(s, i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int n = utf8_step(s, i);
    if (n > 0) {
      out.append(s.data() + i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    } else {
      // U+FFFD takes three bytes, so the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

std::string clean_lan_name(std::string_view s, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  // Stops after max_chars: a hostile megabyte is never copied whole.
  for (size_t i = 0; i < s.size() && chars < max_chars;) {
    const int n = utf8_step(s, i);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      i += static_cast<size_t>(-n);
      ++chars;
      continue;
    }
    const auto lead = static_cast<unsigned char>(s[i]);
    // Control characters are dropped without being counted: 'a', 0x01, 'b' with max_chars 2 gives
    // "ab".
    const bool c0 = n == 1 && (lead < 0x20 || lead == 0x7F);
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte decides.
    const bool c1 = n == 2 && lead == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    if (!c0 && !c1) {
      out.append(s.data() + i, static_cast<size_t>(n));
      ++chars;
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size check must come first: for a longer suffix the subtraction would wrap around and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string to_text(int64_t v) {
  // The longest int64_t text is 20 characters with its sign, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string to_text_u(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string to_fixed(double v, int decimals) {
  // The largest double has 309 digits before the point, which leaves room for about 90 decimals.
  // Beyond that to_chars fails and the result is "0".
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

std::optional<int64_t> parse_i64(std::string_view s) {
  int64_t v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "12x" is caught by the end pointer.
  // It skips no white space and takes no leading "+".
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Exponents such as "1e3" are accepted, and so are "inf" and "nan"; a caller that needs a finite
// number has to check.
std::optional<double> parse_f64(std::string_view s) {
  double v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_uint(std::string_view s, uint64_t max) {
  const std::optional<uint64_t> v = parse_u64(s);
  if (!v || *v > max) return std::nullopt;
  return v;
}

std::string to_hex(uint64_t v, size_t min_digits) {
  // Sixteen digits are exactly enough for 64 bits.
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  const size_t n = static_cast<size_t>(r.ptr - buf);
  // For v = 10 and min_digits = 4, n is 1 and three zeros go in front: "000a". A longer number is
  // never cut.
  return std::string(min_digits > n ? min_digits - n : 0, '0') + std::string(buf, n);
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace vm
