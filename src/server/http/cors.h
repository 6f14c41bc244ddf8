// Cross-origin rules for the JSON API: an exact list of allowed origins (no wildcard,
// no credentials), a fixed Vary on every answer, and preflights answered here.
#pragma once

#include <string>
#include <vector>

#include "server/http/router.h"

namespace vm::http {

struct CorsSettings {
  std::vector<std::string> allowed_origins;  // compared byte for byte
  std::string allow_methods;                 // "GET,POST"
  std::string allow_headers;                 // "authorization,content-type"
};

inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

// OPTIONS: 200, empty body, Vary, the allowed origin when it is one, and the allow
// lists. Other methods pass on; the answer gets Vary and the allowed origin.
Layer cors_layer(CorsSettings settings);

}  // namespace vm::http
