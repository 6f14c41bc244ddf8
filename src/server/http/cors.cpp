/*
 * Decides once, from the request's Origin, whether an answer may name that origin, then applies
 * the decision both to preflights, which end here, and to the answers of the handlers behind it.
 */
#include "server/http/cors.h"

#include <algorithm>

namespace vm::http {

namespace asio = boost::asio;

Layer cors_layer(CorsSettings settings) {
  return [s = std::move(settings)](Request& req, Next next) -> asio::awaitable<Response> {
    // Stays empty for a missing or unlisted origin; a request other than OPTIONS still runs, and
    // the browser withholds its answer.
    std::optional<std::string> allowed;
    if (auto origin = req.header("origin"))
      if (std::find(s.allowed_origins.begin(), s.allowed_origins.end(), *origin) != s.allowed_origins.end())
        allowed = std::string(*origin);
    Response res;
    if (req.method == "OPTIONS") {
      res = empty_response(200);
      if (allowed) res.add_header("access-control-allow-origin", *allowed);
      res.add_header("vary", std::string(kCorsVary));
      res.add_header("access-control-allow-methods", s.allow_methods);
      res.add_header("access-control-allow-headers", s.allow_headers);
      co_return res;
    }
    res = co_await next(req);
    if (allowed) res.set_header("access-control-allow-origin", *allowed);
    res.add_header("vary", std::string(kCorsVary));
    co_return res;
  };
}

}  // namespace vm::http
