// Text helpers that never consult the process locale (GTK sets a decimal comma).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vm {

bool is_valid_utf8(std::string_view s);
// Length of the valid UTF-8 sequence starting at s[i], or the length of the maximal
// invalid prefix there (at least 1) as a negative number.
int utf8_step(std::string_view s, size_t i);
// Valid UTF-8 where each maximal invalid subsequence becomes U+FFFD; the same input
// always gives the same output, so keys made from disk names are stable.
std::string lossy_utf8(std::string_view s);

// A name that came from the network, fit to show and keep: valid UTF-8 (as
// lossy_utf8), without control characters (U+0000–U+001F, U+007F–U+009F), and at most
// `max_chars` characters, cut at a character boundary.
std::string clean_lan_name(std::string_view s, size_t max_chars = 256);

// The text without leading and trailing white space. HTTP's optional white space is the
// space and the tab; `trim_space` also takes CR, LF, FF and VT (lines of a file, numbers
// a peer wrote).
std::string_view trim_ows(std::string_view s);
std::string_view trim_space(std::string_view s);

// 0–15 for a hexadecimal digit of either case, else -1.
int hex_digit_value(char c);

std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Locale-free numbers. Parsers take the whole text or fail.
std::string to_text(int64_t v);
std::string to_text_u(uint64_t v);
// Fixed notation with `decimals` digits after the point ("12.500").
std::string to_fixed(double v, int decimals);
std::optional<int64_t> parse_i64(std::string_view s);
std::optional<uint64_t> parse_u64(std::string_view s);
std::optional<double> parse_f64(std::string_view s);

// Decimal digits alone (not empty; no sign, space or "0x") of a value no greater than
// `max`; none otherwise, however many digits come. Callers with a looser rule (a '+',
// a length limit) apply it to the text first.
std::optional<uint64_t> parse_uint(std::string_view s, uint64_t max);
// `v` in lower-case hexadecimal, zero-padded to at least `min_digits` digits.
std::string to_hex(uint64_t v, size_t min_digits = 1);

// A path or URL without its trailing '/' characters; a text of slashes only keeps one.
std::string_view trim_trailing_slashes(std::string_view s);

}  // namespace vm
