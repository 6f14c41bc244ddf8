/*
 * Pins down which JSON texts the parser accepts and how strictly parsed values convert to numbers
 * and members. A text can be refused at either stage: "{" fails in parse, while
 * 9223372036854775808 parses and is refused by as_i64. Several checks compare the exact error
 * wording, so rewording a message breaks them.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

namespace vm::json {
namespace {

struct I64Case {
  const char* text;
  bool ok;
  // Compared only when ok is true; the zeros in the failing rows are placeholders.
  int64_t value;
};

TEST(JsonRead, StrictIntegers) {
  const I64Case cases[] = {
      {"5", true, 5},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"5.0", false, 0},
      {"1e2", false, 0},
      {"\"5\"", false, 0},
      {"null", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    auto i = as_i64(*v);
    EXPECT_EQ(i.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*i, c.value) << c.text;
    }
  }
  EXPECT_EQ(as_i64(*parse("5.0")).error().outer(), "invalid type: floating point `5.0`, expected i64");
  EXPECT_EQ(as_i64(*parse("\"5\"")).error().outer(), "invalid type: string \"5\", expected i64");
  EXPECT_EQ(as_i64(*parse("9223372036854775808")).error().outer(),
            "invalid value: integer `9223372036854775808`, expected i64");
}

TEST(JsonRead, NumbersAcceptIntegers) {
  EXPECT_EQ(*as_f64(*parse("12")), 12.0);
  EXPECT_EQ(*as_f64(*parse("-0.0")), 0.0);
  EXPECT_FALSE(as_f64(*parse("\"1\"")).ok());
  EXPECT_FALSE(as_u64(*parse("-1")).ok());
  // 4294967296 is 2^32, one past the uint32_t maximum, and must be refused instead of wrapping to
  // 0.
  EXPECT_FALSE(as_u32(*parse("4294967296")).ok());
  EXPECT_EQ(*as_u32(*parse("4294967295")), 4294967295u);
}

TEST(JsonRead, SyntaxAndDuplicates) {
  EXPECT_FALSE(parse("{").ok());
  EXPECT_FALSE(parse("{} x").ok());
  EXPECT_FALSE(parse("\"\xff\"").ok()) << "invalid UTF-8 in a string";
  EXPECT_TRUE(parse("{\"a\":1,\"a\":2}").ok());
  // The "a" inside "b" belongs to another object, so the clash is between the two outer keys.
  auto dup = parse("{\"a\":1,\"b\":{\"a\":1},\"a\":2}", {.reject_duplicate_keys = true});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().outer(), "duplicate key `a`");
  // Keys are compared within one object, so a nested object or a sibling array element may reuse a
  // name.
  EXPECT_TRUE(parse("{\"a\":{\"a\":1},\"b\":[{\"a\":1},{\"a\":2}]}", {.reject_duplicate_keys = true}).ok());
  // The brackets balance, which leaves the depth as the only reason to refuse this text.
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  EXPECT_FALSE(parse(deep).ok());
}

// Nested values may be 128 levels deep, counting the outermost value; a scalar inside
// the innermost container adds no level.
TEST(JsonRead, DepthLimitBoundary) {
  struct Case {
    const char* name;
    int levels;
    bool objects;
    bool ok;
  };
  const Case cases[] = {
      {"128 arrays", 128, false, true},   {"129 arrays", 129, false, false},
      {"128 objects", 128, true, true},   {"129 objects", 129, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    // Two levels of objects would give {"a":{"a":1}}, with the scalar in the innermost one.
    for (int i = 0; i < c.levels; ++i) text += c.objects ? "{\"a\":" : "[";
    text += "1";
    for (int i = 0; i < c.levels; ++i) text += c.objects ? "}" : "]";
    auto v = parse(text);
    EXPECT_EQ(v.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(v.error().outer(), "recursion limit exceeded");
    }
  }
}

TEST(JsonRead, MembersAbsentOrNull) {
  auto v = *parse("{\"a\":null,\"b\":1}");
  EXPECT_TRUE(is_absent(v, "a"));
  EXPECT_TRUE(is_absent(v, "c"));
  EXPECT_FALSE(is_absent(v, "b"));
  // Asking an array for a member gives a null pointer, not an error.
  EXPECT_EQ(member(*parse("[1]"), "a"), nullptr);
}

}  // namespace
}  // namespace vm::json
