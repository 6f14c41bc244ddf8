// The one HTTP client for renderers (descriptions, SOAP, AirPlay), over libcurl. Each
// request is bounded as a whole, never uses a proxy, speaks only http and https,
// follows no redirect and keeps at most kMaxResponseBody bytes of a body. Requests run
// on the device pool, never on a thread of the async runtime or the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "global_state/cast_records.h"

namespace vm {

// The error of a result whose error type is a plain text.
inline Unexpected<std::string> text_failure(std::string text) { return {std::move(text)}; }

// A hostile "renderer" must not stream more than this into memory.
inline constexpr size_t kMaxResponseBody = 1024 * 1024;

struct DeviceHttpOptions {
  std::chrono::milliseconds timeout{10000};  // connection, sending and the whole response
};

struct HttpRequest {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  // A POST always sends this body, also when it is empty. Without a Content-Type among
  // the headers none is sent.
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string content_type;  // "" when absent
  std::string body;          // raw bytes as received, at most kMaxResponseBody
  // Why the body could not be received whole (too large, cut off, timed out), when so.
  std::optional<std::string> body_error;

  // The body as UTF-8: decoded by the Content-Type's charset (UTF-8 when none is given
  // or the label is unknown), malformed sequences replaced by U+FFFD. Fails with the
  // body error's text.
  Result<std::string, std::string> text() const;
};

// Why a request got no response status.
struct HttpFailure {
  std::string text;        // the transfer's error text
  bool no_answer = false;  // refused, unreachable, timed out or cut off: nobody answered
};

class DeviceHttpClient {
 public:
  explicit DeviceHttpClient(DeviceHttpOptions options) : options_(options) {}

  // Blocks for the whole exchange. Fails when no response status was received
  // (refused, unreachable, timed out, a URL or scheme the client refuses).
  Result<HttpResponse, HttpFailure> perform(const HttpRequest& request) const;
  // perform() on the device pool.
  boost::asio::awaitable<Result<HttpResponse, HttpFailure>> send(HttpRequest request) const;

  const DeviceHttpOptions& options() const { return options_; }

 private:
  DeviceHttpOptions options_;
};
using DeviceHttpClientHandle = std::shared_ptr<const DeviceHttpClient>;

// Protocol "{prefix}{text}", marked as no answer when nobody answered.
inline CastError renderer_failure(const std::string& prefix, const HttpFailure& failure) {
  return failure.no_answer ? CastError::no_answer_from(prefix + failure.text) : CastError::protocol(prefix + failure.text);
}

// A new client; fails with the library's text when it cannot be initialised.
Result<DeviceHttpClientHandle, std::string> build_device_http_client(DeviceHttpOptions options = {});

// The process's shared AirPlay client, built on first successful use (a failed build
// is not stored: Protocol with the client's error text, and the next call tries again).
Result<DeviceHttpClientHandle, CastError> device_http_client();

// "OK", "Internal Server Error", …; "<unknown status code>" for a code without one.
std::string_view http_reason_phrase(int status);

}  // namespace vm
