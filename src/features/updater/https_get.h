// One HTTPS GET with libcurl, for the update manifest and the package: https only, also
// for redirects (at most kMaxRedirects), a connect time-out, time limits that end every
// request, and a cap on the body. Blocking: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.h"

namespace vm::updater {

inline constexpr long kMaxRedirects = 5;

// How long one request may take, connect included. A request that trickles bytes is
// ended by these, never by the server. Every limit counts what arrived, never what the
// server announces.
struct TimeLimits {
  // Abort when less than `floor_bytes` per second arrived over the last `floor_window`,
  // at any moment once the request has run that long (see RateFloor). Zero: no floor.
  uint64_t floor_bytes = 1;
  std::chrono::milliseconds floor_window{std::chrono::seconds(30)};
  // The whole request; zero: no fixed limit.
  std::chrono::milliseconds total{0};
  // Abort once the request has run for longer than `size_slack` plus what has arrived at
  // `size_rate` bytes per second (at most the body's cap). Zero: no such limit.
  uint64_t size_rate = 0;
  std::chrono::milliseconds size_slack{0};
};

struct HttpOptions {
  std::chrono::seconds connect_timeout{15};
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
// {max_bytes} bytes"; past a time limit with "request to {url} failed: {curl's reason}",
// "request to {url} failed: too slow: less than {} bytes/s arrived over the last {} s" or
// "request to {url} failed: took longer than the {} s allowed for {} bytes". The status
// is the caller's to judge.
Result<Response> https_get(const std::string& url, const HttpOptions& options, const TimeLimits& limits,
                           uint64_t max_bytes, const std::function<Status(const char* data, size_t size)>& on_data);

// "404 Not Found": the code and its standard reason phrase (the code alone when it has none).
std::string status_text(long code);

}  // namespace vm::updater
