// Credentials from the network against the access check: the input is split into an
// Authorization value, a Cookie value and a query; whatever they hold, a request is
// admitted only when one of them carries a capability exactly.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/access.h"

namespace {

namespace asio = boost::asio;

const vm::LanCapabilities kCaps{"control-capability-0123456789", "media-capability-0123456789",
                                "desktop-capability-0123456789"};

// The cookie's name for the Host every request names.
constexpr std::string_view kCookieName = "velmarin_access_6600";

// Splits at the first two 0x00 bytes.
std::string_view take(std::string_view& in) {
  const auto cut = in.find('\0');
  std::string_view piece = in.substr(0, cut);
  in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  return piece;
}

asio::awaitable<vm::http::Response> admitted(vm::http::Request&) { co_return vm::http::empty_response(204); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string auth(take(in)), cookie(take(in)), query(in);
  vm::http::Request req;
  req.method = "GET";
  req.target = "/api/sse?" + query;
  req.headers.push_back({.name = "Host", .value = "localhost:6600"});
  if (!auth.empty()) req.headers.push_back({.name = "Authorization", .value = auth});
  if (!cookie.empty()) req.headers.push_back({.name = "Cookie", .value = cookie});

  if (auto token = vm::bearer_token(req)) {
    if (auth.rfind("Bearer ", 0) != 0 || auth.substr(7) != *token) std::abort();
  }
  if (auto value = vm::find_access_cookie(cookie, kCookieName)) {
    const std::string needle = std::string(kCookieName) + "=" + std::string(*value);
    if (cookie.find(needle) == std::string::npos) std::abort();
  }

  static const vm::http::Layer layer = vm::require_access(kCaps);
  static const vm::http::Handler ok = admitted;
  asio::io_context ioc;
  int status = 0;
  std::atomic<bool> authenticated{false};
  req.authenticated = &authenticated;
  asio::co_spawn(ioc, vm::http::run_layers({&layer, 1}, ok, req),
                 [&](std::exception_ptr e, vm::http::Response r) {
                   if (e) std::abort();
                   status = r.status;
                 });
  ioc.run();
  if (status != 204 && status != 401) std::abort();
  if ((status == 204) != authenticated.load()) std::abort();
  if (status == 204) {
    const bool carried = auth.find(kCaps.control_capability) != std::string::npos ||
                         cookie.find(kCaps.control_capability) != std::string::npos ||
                         query.find(kCaps.desktop_sse_capability) != std::string::npos;
    if (!carried) std::abort();
  }
  return 0;
}
