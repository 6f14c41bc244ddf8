/*
 * Checks the JSON text produced for numbers, strings and containers, byte for byte. Doubles are
 * compared with fixed forms and then read back from random bit patterns, and strings cover both
 * escaping and the repair of invalid UTF-8. The last two tests cover the chained Writer, which
 * keeps members in call order, and SortedObject, which reorders them by key.
 */
#include "core/json_writer.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace vm::json {
namespace {

struct DoubleCase {
  double value;
  const char* text;
};

TEST(JsonWriter, DoubleForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // The rows fix where the notation switches: 1e-5 and 1e15 are written out in full, 1e-6 and 1e16
  // with an exponent. Whole numbers in plain notation keep ".0", and NaN and the infinities become
  // null because JSON has no number for them.
  const DoubleCase cases[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},       {0.1, "0.1"},
      {1.0, "1.0"},         {120.0, "120.0"},     {61.5, "61.5"},
      {0.00025, "0.00025"}, {1e-5, "0.00001"},    {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},   {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {5e-324, "5e-324"},   {DBL_MAX, "1.7976931348623157e+308"},
      {-1.5e-9, "-1.5e-9"}, {9999999999999998.0, "9999999999999998.0"},
      {std::nan(""), "null"}, {inf, "null"}, {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << "value " << c.text;
}

TEST(JsonWriter, RandomDoublesRoundTrip) {
  // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    // Random bits, unlike random values from a range, reach very large, very small and negative
    // doubles alike.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN and the infinities are written as null, which cannot be read back as a number.
    if (!std::isfinite(d)) continue;
    std::string s = format_double(d);
    double back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << s;
    // from_chars also succeeds on a valid prefix, so the end pointer must show that the whole text
    // was used.
    ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
    uint64_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back);
    // Comparing bits catches a lost sign on zero, since 0.0 == -0.0 is true.
    ASSERT_EQ(back_bits, bits) << s;
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    // A std::string with an explicit length can carry a zero byte; as a plain C string, "nul\0x"
    // would end after three characters.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x1f\x01", 2), "\"\\u001f\\u0001\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"/ \x7f caf\xc3\xa9", "\"/ \x7f caf\xc3\xa9\""},
      // Clean stretches are skipped by whole words: escapes on and around their edges.
      {"01234567\"abcdefgh\"", "\"01234567\\\"abcdefgh\\\"\""},
      {"0123456\\89abcdef\n", "\"0123456\\\\89abcdef\\n\""},
      {"0123456789abcde\x1f" "0123456789", "\"0123456789abcde\\u001f0123456789\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

// A damaged catalog or a disk name may hold any bytes; the written text is always valid
// UTF-8, each maximal invalid sequence replaced by U+FFFD and valid neighbours kept.
TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
  // The number of R in a row counts the separate invalid sequences. ED cannot be followed by A0,
  // so the surrogate's three bytes give three, while F0 9F 8E is a correct start cut short and
  // gives one.
  const std::string R = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"valid two, three and four bytes", "\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xac", "\"\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xac\""},
      {"lone continuation", "a\x80" "b", "\"a" + R + "b\""},
      {"continuations in a row", "\x80\xbf", "\"" + R + R + "\""},
      {"overlong slash", "\xc0\xaf", "\"" + R + R + "\""},
      {"overlong three bytes", "\xe0\x80\xaf", "\"" + R + R + R + "\""},
      {"surrogate", "x\xed\xa0\x80y", "\"x" + R + R + R + "y\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"" + R + R + R + R + "\""},
      {"never valid bytes", "\xfe\xff", "\"" + R + R + "\""},
      {"truncated at the end", "caf\xc3", "\"caf" + R + "\""},
      {"truncated four bytes at the end", "\xf0\x9f\x8e", "\"" + R + "\""},
      {"truncated before an ASCII byte", "\xe2\x80\"", "\"" + R + "\\\"\""},
      // The word-at-a-time skip stops at the bad byte and the next escape is still made.
      {"inside a long clean stretch", "01234567\xff" "89abcdef\n", "\"01234567" + R + "89abcdef\\n\""},
      {"mixed with valid", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xff\xfe\x80\x9f\"\x20\x21",
       "\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" + R + R + R + R + "\\\" !\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.name;
}

TEST(JsonWriter, NestedContainersAndMembers) {
  Writer w;
  // The empty optional still writes its key, with null. The smallest int64_t is spelled as a
  // subtraction because 9223372036854775808 does not fit in a long long.
  w.begin_object()
      .member("type", "refresh")
      .key("added").begin_array().value(41).value(42).end_array()
      .key("removed").begin_array().end_array()
      .key("o").begin_object().member("x", std::optional<int64_t>{}).member("y", true).end_object()
      .member("u", static_cast<uint64_t>(18446744073709551615ull))
      .member("i", static_cast<int64_t>(-9223372036854775807ll - 1))
      .end_object();
  EXPECT_EQ(w.str(),
            "{\"type\":\"refresh\",\"added\":[41,42],\"removed\":[],\"o\":{\"x\":null,\"y\":true},"
            "\"u\":18446744073709551615,\"i\":-9223372036854775808}");
}

TEST(JsonWriter, SortedObjectUsesByteOrder) {
  SortedObject o;
  // Values are added as finished JSON text, so "7" comes out as a number and the kind brings its
  // own quotes. Z (0x5A) sorts before e (0x65), and the byte 0xC3 sorts last only if bytes are
  // compared as unsigned.
  o.add("movieId", "7").add("kind", "\"episodeNotFound\"").add("episode", "3").add("\xc3\xa9", "1").add("Z", "0");
  EXPECT_EQ(o.finish(), "{\"Z\":0,\"episode\":3,\"kind\":\"episodeNotFound\",\"movieId\":7,\"\xc3\xa9\":1}");
}

}  // namespace
}  // namespace vm::json
