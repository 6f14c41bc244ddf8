/*
 * Converts between Unix seconds and HTTP date text, in UTC both ways. Formatting produces a single
 * form, and a per-thread cache reuses that text within the same second. Parsing splits the text at
 * spaces, picks one of three accepted layouts by the number and shape of the parts, and then puts
 * them all through one range check. Text that fits no layout gives nullopt.
 */
#include "server/http/http_date.h"

#include <ctime>
#include <vector>

#include "core/text.h"

namespace vm::http {

namespace {

constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The match is case-sensitive; -1 for an unknown name is turned into nullopt by the parser's final
// range check.
int month_index(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == m) return i;
  return -1;
}

// One to four digits: a day, a year or a clock field.
std::optional<int> digits(std::string_view s) {
  if (s.size() > 4) return std::nullopt;
  const std::optional<uint64_t> v = parse_uint(s, 9999);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

// Runs of spaces count as one, so asctime's padded "Nov  6" still yields five parts. No part is
// ever empty, which lets the parser call back() on the first. The views point into the caller's
// text.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string http_date(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [](int v) {
    std::string s = to_text(v);
    return s.size() < 2 ? "0" + s : s;
  };
  // Names come from the fixed tables, so the locale has no effect; tm_wday counts from Sunday as 0
  // and tm_mon from January as 0.
  return std::string(kDays[tm.tm_wday]) + ", " + two(tm.tm_mday) + " " + std::string(kMonths[tm.tm_mon]) + " " +
         to_text(tm.tm_year + 1900) + " " + two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" + two(tm.tm_sec) + " GMT";
}

// The reference is to this thread's cache, and a later call on the same thread may overwrite it:
// copy the text to keep it.
const std::string& current_http_date() {
  thread_local int64_t cached_second = -1;
  thread_local std::string cached;
  const int64_t now = std::time(nullptr);
  if (now != cached_second) {
    cached = http_date(now);
    cached_second = now;
  }
  return cached;
}

std::optional<int64_t> parse_http_date(std::string_view text) {
  text = trim_ows(text);
  auto parts = split_spaces(text);
  int day = 0, month = -1, year = 0;
  std::string_view clock;
  if (parts.size() == 6 && parts[0].size() == 4 && parts[0][3] == ',' && parts[5] == "GMT") {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    auto d = digits(parts[1]);
    auto y = digits(parts[3]);
    if (!d || !y || parts[3].size() != 4) return std::nullopt;
    day = *d, month = month_index(parts[2]), year = *y, clock = parts[4];
  } else if (parts.size() == 4 && parts[0].back() == ',' && parts[3] == "GMT") {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    std::string_view dmy = parts[1];
    if (dmy.size() != 9 || dmy[2] != '-' || dmy[6] != '-') return std::nullopt;
    auto d = digits(dmy.substr(0, 2));
    auto y = digits(dmy.substr(7, 2));
    if (!d || !y) return std::nullopt;
    // Two-digit years pivot at 70: 94 gives 1994, 69 gives 2069.
    day = *d, month = month_index(dmy.substr(3, 3)), year = *y < 70 ? 2000 + *y : 1900 + *y, clock = parts[2];
  } else if (parts.size() == 5) {
    // asctime: "Sun Nov  6 08:49:37 1994"
    auto d = digits(parts[2]);
    auto y = digits(parts[4]);
    if (!d || !y || parts[4].size() != 4) return std::nullopt;
    day = *d, month = month_index(parts[1]), year = *y, clock = parts[3];
  } else {
    return std::nullopt;
  }
  if (month < 0 || day < 1 || day > 31 || clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
  auto hh = digits(clock.substr(0, 2)), mm = digits(clock.substr(3, 2)), ss = digits(clock.substr(6, 2));
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = *hh;
  tm.tm_min = *mm;
  tm.tm_sec = *ss;
  // timegm reads the fields as UTC, where mktime would apply the local zone.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace vm::http
