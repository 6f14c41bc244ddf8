/*
 * Checks percent_encode under three UrlKeep sets and the strict and lenient decoders, then that
 * strict decoding undoes encoding for awkward bytes.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(Url, EncodeKeepsOnlyItsSet) {
  struct Case {
    // A string_view can carry an explicit length, which the case with a zero byte needs.
    std::string_view in;
    UrlKeep keep;
    std::string_view out;
  } cases[] = {
      {"a b/c?d#e%f~g", UrlKeep::Unreserved, "a%20b%2Fc%3Fd%23e%25f~g"},
      {"a b/c:d@e!$&'()*+,;=", UrlKeep::Segment, "a%20b%2Fc:d@e!$&'()*+,;="},
      {"caf\xc3\xa9 ?", UrlKeep::Segment, "caf%C3%A9%20%3F"},
      {"https://h/caf\xc3\xa9 x?q", UrlKeep::Ascii, "https://h/caf%C3%A9 x?q"},
      {std::string_view("a\0b", 3), UrlKeep::Unreserved, "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in, c.keep), c.out) << c.in;
}

// On a malformed escape the strict decoder refuses the whole input, while the lenient one leaves
// the escape as written.
TEST(Url, DecodeStrictAndLenient) {
  struct Case {
    std::string_view in;
    std::optional<std::string> strict;
    std::string lenient;
  } cases[] = {
      {"a%20b%2f", "a b/", "a b/"},
      {"%C3%A9", "\xc3\xa9", "\xc3\xa9"},
      {"100%", std::nullopt, "100%"},
      {"%zz1", std::nullopt, "%zz1"},
      {"%4", std::nullopt, "%4"},
      {"a+b", "a+b", "a+b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode_strict(c.in), c.strict) << c.in;
    EXPECT_EQ(percent_decode_lenient(c.in), c.lenient) << c.in;
  }
  // With the flag set a plain plus becomes a space, but %2B still decodes to a plus.
  EXPECT_EQ(percent_decode_lenient("a+b%2B", true), "a b+");
  const std::string bytes("\x01 /\xff%", 5);
  for (UrlKeep keep : {UrlKeep::Unreserved, UrlKeep::Segment})
    EXPECT_EQ(percent_decode_strict(percent_encode(bytes, keep)), bytes);
}

}  // namespace
}  // namespace vm
