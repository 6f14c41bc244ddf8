/*
 * Checks how a route pattern is parsed and then matched against a whole path: fixed text compares
 * exactly, {name} takes one non-empty segment, and {*name} takes the non-empty rest, slashes
 * included.
 */
#include "server/http/path_pattern.h"

#include <gtest/gtest.h>

namespace vm::http {
namespace {

struct MatchCase {
  const char* pattern;
  const char* path;
  bool matches;
  // Name and text as found in the path, still percent-encoded; compared only when the path
  // matches.
  PathPattern::Captures captures;
};

// "a%2Fb" stays one segment because matching sees the raw text; decoding first would turn it into
// two. A catch-all may begin with a slash, so "/media//x" captures "/x".
const MatchCase kMatchCases[] = {
    {"/api/movies", "/api/movies", true, {}},
    {"/api/movies", "/api/movies/", false, {}},
    {"/api/movies", "/api/Movies", false, {}},
    {"/api/movies", "/api/movies2", false, {}},
    {"/api/movies", "/api", false, {}},
    {"/", "/", true, {}},
    {"/", "//", false, {}},
    {"/api/movie/{id}", "/api/movie/12", true, {{"id", "12"}}},
    {"/api/movie/{id}", "/api/movie/", false, {}},
    {"/api/movie/{id}", "/api/movie/1/2", false, {}},
    {"/api/movie/{id}", "/api/movie/a%2Fb", true, {{"id", "a%2Fb"}}},
    {"/media/{*path}", "/media/home/ann/a.mkv", true, {{"path", "home/ann/a.mkv"}}},
    {"/media/{*path}", "/media/", false, {}},
    {"/media/{*path}", "/media", false, {}},
    {"/media/{*path}", "/media//x", true, {{"path", "/x"}}},
    {"/media/{*path}", "/media/a/", true, {{"path", "a/"}}},
    {"/stream/{session}/{*file}", "/stream/s1/master.m3u8", true, {{"session", "s1"}, {"file", "master.m3u8"}}},
    {"/stream/{session}/{*file}", "/stream//x", false, {}},
    {"/stream/{session}/{*file}", "/stream/s1/", false, {}},
    {"/cast-stream/{capability}/{session}/{*file}", "/cast-stream/c/s/seg/1.m4s", true,
     {{"capability", "c"}, {"session", "s"}, {"file", "seg/1.m4s"}}},
    {"/api/movies", "api/movies", false, {}},
    {"/api/movies", "", false, {}},
};

TEST(PathPattern, Matching) {
  for (const auto& c : kMatchCases) {
    SCOPED_TRACE(std::string(c.pattern) + " <- " + c.path);
    auto p = PathPattern::parse(c.pattern);
    ASSERT_TRUE(p.ok());
    auto m = p->match(c.path);
    ASSERT_EQ(m.has_value(), c.matches);
    if (m) {
      EXPECT_EQ(*m, c.captures);
    }
  }
}

TEST(PathPattern, RefusesMalformedPatterns) {
  // In order: empty, no leading slash, two captures without a name, a catch-all that is not last,
  // text beside a capture, a repeated name, and two unbalanced braces.
  for (const char* bad : {"", "api", "/{}", "/{*}", "/{*rest}/more", "/a{b}", "/{a}/{a}", "/{x", "/x}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PathPattern::parse(bad).ok());
  }
}

}  // namespace
}  // namespace vm::http
