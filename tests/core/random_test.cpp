/*
 * Checks the shape and distinctness of generated capabilities, both base64 encoders against fixed
 * vectors, and the constant-time comparison.
 */
#include "core/random.h"

#include <set>

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(Random, CapabilityShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto cap = generate_capability();
    ASSERT_TRUE(cap.ok());
    ASSERT_EQ(cap->size(), 43u);
    for (char c : *cap) ASSERT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << *cap;
    seen.insert(*cap);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Random, Base64Vectors) {
  EXPECT_EQ(base64url_encode(""), "");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode("fo"), "Zm8");
  EXPECT_EQ(base64url_encode("foo"), "Zm9v");
  // These two bytes split into the 6-bit values 62, 63 and 60, so both characters in which the two
  // alphabets differ appear; only base64_encode pads.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(Random, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace vm
