// Reading device replies: nesting is cut off at the limit while parsing, and members
// given twice are told per object.
#include "castv2/json_record.h"

#include <string>

#include <gtest/gtest.h>

namespace vm::castv2 {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(JsonRecord, NestingStopsAtTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"128 levels", repeat("[", 128) + repeat("]", 128), ""},
      {"129 levels", repeat("[", 129) + repeat("]", 129), "recursion limit exceeded"},
      // Past the limit the rest is not read: text that would be a syntax error further on.
      {"129 levels, then garbage", repeat("[", 129) + "garbage", "recursion limit exceeded"},
      // One frame's worth of nested objects with a duplicate at every level.
      {"64 KiB of nested duplicates", repeat(R"({"a":1,"a":)", 64 * 1024 / 11) + "1", "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    auto doc = parse_json_doc(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(doc.ok()) << c.name << ": " << doc.error().text;
    } else {
      ASSERT_FALSE(doc.ok()) << c.name;
      EXPECT_EQ(doc.error(), (CastClientError{CastErrorKind::Json, c.error})) << c.name;
    }
  }
}

struct Pair {
  uint32_t a = 0;
  uint32_t b = 0;
};

CastResult<Pair> read_pair(const JsonAt& at) {
  VM_TRY(RecordReader r, RecordReader::open(at, "Pair", {"a", "b"}));
  Pair p;
  VM_TRY(p.a, r.required(0, read_u32));
  VM_TRY(p.b, r.required(1, read_u32));
  return p;
}

TEST(JsonRecord, DuplicatesAreToldPerObject) {
  struct Case {
    const char* name;
    const char* text;
    std::string error;  // empty: every element reads
  };
  const Case cases[] = {
      {"no duplicates", R"([{"a":1,"b":2},{"b":3,"a":4}])", ""},
      {"a known member twice in the second element", R"([{"a":1,"b":2},{"a":1,"b":2,"a":3}])", "duplicate field `a`"},
      {"an unknown member twice", R"([{"a":1,"b":2,"x":1,"x":2}])", ""},
      {"twice in a nested object only", R"([{"a":1,"b":2,"x":{"a":1,"a":2}}])", ""},
      {"the same name in two objects", R"([{"a":1,"b":2},{"a":1,"b":2}])", ""},
  };
  for (const Case& c : cases) {
    auto doc = parse_json_doc(c.text);
    ASSERT_TRUE(doc.ok()) << c.name;
    auto list = read_list(JsonAt{*doc, doc->value, ""}, read_pair);
    if (c.error.empty()) {
      EXPECT_TRUE(list.ok()) << c.name << ": " << list.error().text;
    } else {
      ASSERT_FALSE(list.ok()) << c.name;
      EXPECT_EQ(list.error(), (CastClientError{CastErrorKind::Json, c.error})) << c.name;
    }
  }
}

}  // namespace
}  // namespace vm::castv2
