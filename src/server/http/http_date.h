// HTTP dates (RFC 9110, 5.6.7): written as IMF-fixdate, read in all three forms. Never
// consults the locale or the time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vm::http {

// "Wed, 16 Dec 2026 08:21:53 GMT".
std::string http_date(int64_t unix_seconds);

// The current second as http_date writes it, formatted once a second per thread (every
// answer carries one).
const std::string& current_http_date();

// IMF-fixdate, or the obsolete RFC 850 and asctime forms, as Unix seconds; none for
// anything else (a number, another zone, an hour past 23, a two-digit year in the
// fixdate form). Optional white space around the date is ignored.
std::optional<int64_t> parse_http_date(std::string_view text);

}  // namespace vm::http
