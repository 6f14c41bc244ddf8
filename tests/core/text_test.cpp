/*
 * Checks the text helpers with fixed inputs: repairing and validating UTF-8, reading and writing
 * numbers, trimming, and hex output. The number parsers share one rule, that the whole input must
 * be a number, and anything else gives nullopt instead of a partial value.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(Text, LossyUtf8) {
  struct Case {
    // The literal for a\xff is closed before the b because a hex escape takes every hex digit that
    // follows, and b is one.
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                      // truncated 3-byte sequence: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: each byte replaced
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},          // overlong
      {"\xf0\x9f\x8e\xac", "\xf0\x9f\x8e\xac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
    // Ties the two functions together: an input is valid exactly when the repair leaves it
    // unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, LocaleFreeNumbers) {
  EXPECT_EQ(to_fixed(12.5, 3), "12.500");
  EXPECT_EQ(parse_i64("-42"), -42);
  EXPECT_EQ(parse_i64("42x"), std::nullopt);
  EXPECT_EQ(parse_i64(""), std::nullopt);
  EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_f64("1.5"), 1.5);
  // A comma is not a decimal point, and the 1 before it is not returned on its own.
  EXPECT_EQ(parse_f64("1,5"), std::nullopt);
  EXPECT_TRUE(iequals_ascii("MKV", "mkv"));
  EXPECT_EQ(ascii_lower("Clip.MP4"), "clip.mp4");
}

TEST(Text, Trims) {
  struct Case {
    // The two trims differ in what they strip: ows takes off spaces and tabs only, space also line
    // breaks, form feeds and vertical tabs. Neither touches the space inside "a b".
    std::string_view in, ows, space;
  } cases[] = {
      {" \tgzip\t ", "gzip", "gzip"},
      {"\r\n 12 \f\v", "\r\n 12 \f\v", "12"},
      {"a b", "a b", "a b"},
      {" \t ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ows(c.in), c.ows) << c.in;
    EXPECT_EQ(trim_space(c.in), c.space) << c.in;
  }
  // A root of slashes alone stays a root: stripped to "" it would make a path relative.
  const std::pair<std::string_view, std::string_view> slashes[] = {
      {"/tmp/", "/tmp"}, {"/tmp///", "/tmp"}, {"/", "/"}, {"///", "/"}, {"a", "a"}, {"", ""}};
  for (const auto& [in, out] : slashes) EXPECT_EQ(trim_trailing_slashes(in), out) << in;
}

// Digits alone, bounded: the callers (ports, dotted quads, date fields) rely on every
// other form failing rather than being read in part.
TEST(Text, BoundedDecimal) {
  struct Case {
    std::string_view in;
    // The limit is inclusive: with 255, the text 255 passes and 256 fails. Leading zeros are
    // allowed, so 007 reads as 7.
    uint64_t max;
    std::optional<uint64_t> out;
  } cases[] = {
      {"0", 255, 0},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"007", 255, 7},
      {"", 255, std::nullopt},
      {"+1", 255, std::nullopt},
      {"-1", 255, std::nullopt},
      {" 1", 255, std::nullopt},
      {"1 ", 255, std::nullopt},
      {"1a", 255, std::nullopt},
      {"0x1", 255, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999999", 65535, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uint(c.in, c.max), c.out) << c.in << " max " << c.max;
}

TEST(Text, Hex) {
  struct Case {
    uint64_t v;
    // A minimum width, not a limit: 0xab at 4 digits is padded to 00ab, while 0x1234 at 2 digits
    // keeps all four.
    size_t digits;
    std::string_view out;
  } cases[] = {
      {0, 1, "0"},
      {0xab, 1, "ab"},
      {0xab, 4, "00ab"},
      {0x1234, 2, "1234"},
      {0, 16, "0000000000000000"},
      {UINT64_MAX, 16, "ffffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.v, c.digits), c.out) << c.v;
}

}  // namespace
}  // namespace vm
