#include "server/http/http_date.h"

#include <gtest/gtest.h>

#include <optional>

namespace vm::http {
namespace {

// Each text with the second it reads as; `written` rows are also what http_date writes
// for that second (the IMF-fixdate form, two-digit days and hours).
TEST(HttpDate, WrittenAndRead) {
  struct Case {
    const char* text;
    std::optional<int64_t> secs;
    bool written = false;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777, true},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0, true},
      {"Sat, 29 Feb 2020 23:59:59 GMT", 1583020799, true},
      {"Wed, 16 Dec 2026 08:21:53 GMT", 1797409313, true},
      // The obsolete forms; a two-digit year before 70 is in this century.
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Tuesday, 01-Jan-69 00:00:00 GMT", 3124224000},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {" \tSun, 06 Nov 1994 08:49:37 GMT\t", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"1700000000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_http_date(c.text), c.secs) << c.text;
    if (c.written) {
      EXPECT_EQ(http_date(*c.secs), c.text) << *c.secs;
    }
  }
  EXPECT_EQ(parse_http_date(http_date(1'700'000'000)), 1'700'000'000);
  EXPECT_TRUE(parse_http_date(current_http_date())) << current_http_date();
}

}  // namespace
}  // namespace vm::http
