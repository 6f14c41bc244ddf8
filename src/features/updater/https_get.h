// One HTTPS GET with libcurl, for the update manifest and the package: https only, also
// for redirects (at most kMaxRedirects), a connect time-out, an abort when the transfer
// stalls, and a cap on the body. Blocking: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.h"

namespace vm::updater {

inline constexpr long kMaxRedirects = 5;

struct HttpOptions {
  std::chrono::seconds connect_timeout{15};
  // Abort when fewer than `low_speed_bytes` per second arrive for `low_speed_time`.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{30};
  // Test hook: a CA file trusted instead of the system's store. Empty in the program.
  std::string ca_file;
};

struct Response {
  long status = 0;
};

// Delivers the body of a 2xx answer to `on_data` in pieces (an error it returns aborts
// the transfer with that error); other answers are not read. Fails with
// "request to {url} failed: {reason}" when no answer arrives (refused, TLS, time-out),
// with "{url}: only https addresses are allowed", and with "the answer is larger than
// {max_bytes} bytes". The status is the caller's to judge.
Result<Response> https_get(const std::string& url, const HttpOptions& options, uint64_t max_bytes,
                           const std::function<Status(const char* data, size_t size)>& on_data);

// "404 Not Found": the code and its standard reason phrase (the code alone when it has none).
std::string status_text(long code);

}  // namespace vm::updater
