/*
 * Checks three answer helpers without starting a server: the 500 answer keeps its body generic, a
 * kind tag precedes the members written after it, and the record decoder reads JSON null as
 * absent.
 */
#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "server/http/extract.h"
#include "server/lan_server.h"

namespace vm {
namespace {

TEST(LanAnswers, InternalErrorLogsOnlyTheOuterMessage) {
  // The error now has an outer text, "step query", around the inner "disk I/O error"; the exact
  // match on stderr below fails if the inner one is printed too.
  Error e = Error("disk I/O error").context("step query");
  testing::internal::CaptureStderr();
  http::Response r = api_internal_error("query", e);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "api query: step query\n");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(std::get<std::string>(r.body), "internal error");
}

TEST(LanAnswers, KindTagComesFirst) {
  json::Writer w;
  w.begin_object();
  serialize_kind_tag(w, "busy");
  w.member("message", "m").end_object();
  EXPECT_EQ(w.str(), R"({"kind":"busy","message":"m"})");
}

TEST(LanAnswers, OptionalJsonFieldTakesNullAsAbsent) {
  struct Body {
    std::optional<int64_t> limit;
    int64_t id = 0;
  };
  const http::RecordDecl<Body> decl{"B", {http::field("limit", &Body::limit), http::field("id", &Body::id)}};
  auto r = http::decode_json_text(R"({"limit":null,"id":3})", decl);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->limit.has_value());
  // A required field is never satisfied by null.
  EXPECT_FALSE(http::decode_json_text(R"({"limit":1,"id":null})", decl).ok());
}

}  // namespace
}  // namespace vm
