#include "server/http/extract.h"

#include <gtest/gtest.h>

#include "core/url.h"

namespace vm::http {
namespace {

TEST(PercentDecode, Cases) {
  struct Case {
    const char* in;
    bool plus;
    const char* out;
  };
  const Case cases[] = {
      {"a%20b", false, "a b"}, {"a+b", false, "a+b"},  {"a+b", true, "a b"},   {"%2e%2E", false, ".."},
      {"%zz", false, "%zz"},   {"%4", false, "%4"},    {"100%", false, "100%"}, {"%2F", false, "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_lenient(c.in, c.plus), c.out) << c.in;
}

// A file name capture: decoded, and refused for a NUL (which would name another file at
// the system call) as for text that is not UTF-8.
TEST(PathFileText, Cases) {
  struct Case {
    const char* raw;
    std::optional<std::string> text;
    const char* refusal;
  };
  const Case cases[] = {
      {"a%20b%2Fc.mkv", "a b/c.mkv", ""},
      {"seg%zz.m4s", "seg%zz.m4s", ""},
      {"a%00.jpg", std::nullopt, "Invalid URL: path parameter `file` holds a NUL byte"},
      {"a%FF.jpg", std::nullopt, "Invalid URL: path parameter `file` is not valid UTF-8 after percent-decoding"},
  };
  for (const auto& c : cases) {
    Request req;
    req.params = {{"file", c.raw}};
    auto got = path_file_text(req, "file");
    if (c.text) {
      ASSERT_TRUE(got.ok()) << c.raw;
      EXPECT_EQ(*got, *c.text) << c.raw;
    } else {
      ASSERT_FALSE(got.ok()) << c.raw;
      EXPECT_EQ(got.error().status, 400) << c.raw;
      EXPECT_EQ(std::get<std::string>(got.error().body), c.refusal) << c.raw;
    }
  }
  EXPECT_FALSE(path_file_text(Request{}, "file").ok()) << "a missing capture";
}

TEST(JsonContentType, Cases) {
  struct Case {
    std::optional<std::string_view> ct;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON", true},
      {"application/problem+json", true},
      {" application/json ", true},
      {"application/jsonx", false},
      {"application/x-json-not", false},
      {"text/json", false},
      {"application/", false},
      {"application json", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.ct), c.json) << c.ct.value_or("<none>");
}

struct Body {
  int64_t id = 0;
  int64_t episode = 0;
  std::string name;
};
const RecordDecl<Body> kDecl{"CastPlayBody",
                             {field("movieId", &Body::id), field("episode", &Body::episode, Presence::Default),
                              field("deviceId", &Body::name)}};

TEST(JsonBody, ShapeErrorsNameFieldAndPosition) {
  struct Case {
    const char* text;
    int status;
    const char* message;  // after the leading text
  };
  const Case cases[] = {
      {"{\n  \"movieId\": 1,\n  \"deviceId\": 5\n}", 422,
       "invalid type: integer `5`, expected a string at line 3 column 15"},
      {"{\"movieId\": 1}", 422, "missing field `deviceId` at line 1 column 14"},
      {"[1]", 422, "invalid length 1, expected struct CastPlayBody with 3 elements at line 1 column 3"},
      {"[1, 2, \"d\", 4]", 422, "invalid length 4, expected fewer elements in array at line 1 column 13"},
      {"{\"movieId\": 9223372036854775808, \"deviceId\": \"d\"}", 422,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31"},
      {"{\"movie\\u0049d\": 1, \"movieId\": 2, \"deviceId\": \"d\"}", 422,
       "duplicate field `movieId` at line 1 column 29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_json_text(c.text, kDecl);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(std::get<std::string>(r.error().body),
              std::string("Failed to deserialize the JSON body into the target type: ") + c.message);
  }
}

TEST(JsonBody, ArrayLeavesDefaultsOffTheEndOnlyAfterRequiredFields) {
  const RecordDecl<Body> trailing_default{"B", {field("movieId", &Body::id), field("deviceId", &Body::name),
                                                field("episode", &Body::episode, Presence::Default)}};
  auto r = decode_json_text("[7, \"tv\"]", trailing_default);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(r->name, "tv");
  EXPECT_EQ(r->episode, 0);
  // In kDecl the default sits between two required fields, so it cannot be left off.
  EXPECT_FALSE(decode_json_text("[7, \"tv\"]", kDecl).ok());
}

TEST(QueryFields, OptionalAndDefaultFields) {
  struct Q {
    std::optional<int64_t> limit;
    int64_t episode = 0;
  };
  const RecordDecl<Q> decl{"Q", {field("limit", &Q::limit), field("episode", &Q::episode, Presence::Default)}};
  Request req;
  req.target = "/x?episode=-3&&=&limit=%32";
  auto q = decode_query(req, decl);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->limit, 2);
  EXPECT_EQ(q->episode, -3);
  req.target = "/x";
  q = decode_query(req, decl);
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->limit.has_value());
  req.target = "/x?episode=+1";
  q = decode_query(req, decl);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().status, 400);
}

}  // namespace
}  // namespace vm::http
