/*
 * Checks how raw request parts become typed values: percent-decoded text, path captures, content
 * types, JSON bodies and query strings. A RecordDecl ties wire names to struct members, and
 * decode_json_text and decode_query fill a struct from it or return a rejection. For bodies the
 * status tells the two failures apart: 400 for text that is not JSON, 422 for JSON of the wrong
 * shape. The exact messages are part of what is checked, down to line and column.
 */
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
  // A malformed or cut-off escape passes through unchanged instead of failing. A plus becomes a
  // space only when the flag asks for it.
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
    // The capture is stored still encoded; path_file_text does the decoding, which is why the NUL
    // and UTF-8 checks can only be made on its result.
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
  // The type must be application with a subtype of json or one ending in "+json". Letter case,
  // outer spaces and parameters do not matter, and a missing header is not JSON.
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
// The order of the fields is also their order in a JSON array: movieId, episode, deviceId. Only
// episode may be missing from an object, and it then keeps 0. Changing the name, order or number
// of fields changes the messages expected below.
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
  // With episode last, two elements fill both required fields and the default covers the end.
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

// The field scanner over texts the strict reader accepts, each read from a buffer of
// exactly its size (a read past the text is a sanitizer fault), and each again behind a
// byte-order mark: it answers the same, positions included, or 400 when the text
// already starts with a mark.
TEST(JsonBody, ScannerStaysInsideTheTextAndIgnoresOneByteOrderMark) {
  const std::string mark = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    int status;            // 0: read
    const char* message;   // after the leading text of the rejection
    // Compared only when status is 0; rejected rows leave it at its defaults.
    Body read{};
  };
  // Brackets, braces and escaped quotes inside strings must not end a value early, and unknown
  // fields are skipped with all they nest. A byte-order mark within a string is ordinary text and
  // is kept. A mark after a space, a cut-off mark and an empty text are all refused with 400.
  const Case cases[] = {
      {R"({"movieId":1,"deviceId":"tv"})", 0, "", {1, 0, "tv"}},
      {"[1,2,\"tv\"]", 0, "", {1, 2, "tv"}},
      {"\t\r\n {\r\n\"movieId\"\t:\n-1 ,\"deviceId\" : \"tv\"\r}\n\t", 0, "", {-1, 0, "tv"}},
      {R"({"deviceId":"tv","movieId":7})", 0, "", {7, 0, "tv"}},
      {R"({"x":"}]","y":{"z":["{[",{}]},"movieId":1,"deviceId":"{["})", 0, "", {1, 0, "{["}},
      {R"({"a\\":1,"\"":2,"movieId":3,"deviceId":"d\\"})", 0, "", {3, 0, "d\\"}},
      {R"({"movi\u0065Id":4,"deviceId":"\u00e9"})", 0, "", {4, 0, "\xC3\xA9"}},
      {"{\"movieId\":5,\"deviceId\":\"" + mark + "\"}", 0, "", {5, 0, mark}},
      {"{\"movieId\":1,\"deviceId\":\"d\",\"x\":1e9}", 0, "", {1, 0, "d"}},
      {R"({"movieId": 1})", 422, "missing field `deviceId` at line 1 column 14"},
      {"{\n\"movieId\": 1, \"deviceId\": 5}", 422, "invalid type: integer `5`, expected a string at line 2 column 27"},
      {"[1, 2, \"d\", 4]", 422, "invalid length 4, expected fewer elements in array at line 1 column 13"},
      {"[]", 422, "invalid length 0, expected struct CastPlayBody with 3 elements at line 1 column 2"},
      {"\"tv\"", 422, "invalid type: string \"tv\", expected struct CastPlayBody at line 1 column 4"},
      {"17", 422, "invalid type: integer `17`, expected struct CastPlayBody at line 1 column 2"},
      {mark + mark + "{}", 400, ""},
      {" " + mark + "{}", 400, ""},
      {mark, 400, ""},
      {"\xEF\xBB{}", 400, ""},
      {"", 400, ""},
  };
  // A failed ASSERT returns from this lambda only, so the remaining cases still run.
  auto check = [](std::string_view text, const Case& c) {
    // Unlike a std::string, the vector has no terminating NUL after the text, so reading even one
    // byte too far leaves the buffer.
    const std::vector<char> exact(text.begin(), text.end());
    auto r = decode_json_text(std::string_view(exact.data(), exact.size()), kDecl);
    if (c.status == 0) {
      ASSERT_TRUE(r.ok()) << std::get<std::string>(r.error().body);
      EXPECT_EQ(r->id, c.read.id);
      EXPECT_EQ(r->episode, c.read.episode);
      EXPECT_EQ(r->name, c.read.name);
      return;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, c.status);
    const std::string body = std::get<std::string>(r.error().body);
    // Only the fixed opening of a parse failure is compared, so these rows carry no message.
    if (c.status == 400) {
      EXPECT_TRUE(body.starts_with("Failed to parse the request body as JSON: ")) << body;
    } else {
      EXPECT_EQ(body, std::string("Failed to deserialize the JSON body into the target type: ") + c.message);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    check(c.text, c);
    SCOPED_TRACE("behind a byte-order mark");
    // Only one mark is skipped. Another in front of a text that already begins with one leaves a
    // mark where JSON should start, hence 400 whatever the row says.
    if (c.text.starts_with(mark)) {
      check(mark + c.text, {"", 400, ""});
    } else {
      check(mark + c.text, c);
    }
  }
}

TEST(QueryFields, OptionalAndDefaultFields) {
  struct Q {
    std::optional<int64_t> limit;
    int64_t episode = 0;
  };
  const RecordDecl<Q> decl{"Q", {field("limit", &Q::limit), field("episode", &Q::episode, Presence::Default)}};
  Request req;
  // The empty pairs "&&" and "=" are passed over, and %32 is decoded to "2" before the number is
  // read.
  req.target = "/x?episode=-3&&=&limit=%32";
  auto q = decode_query(req, decl);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->limit, 2);
  EXPECT_EQ(q->episode, -3);
  req.target = "/x";
  q = decode_query(req, decl);
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->limit.has_value());
  // Refused whether the plus is taken as a sign or as an encoded space. A bad query value gives
  // 400, unlike the 422 for a bad field in a JSON body.
  req.target = "/x?episode=+1";
  q = decode_query(req, decl);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().status, 400);
}

}  // namespace
}  // namespace vm::http
