/*
 * Assembles the LAN server's routes and guards, serves the embedded front-end files, and runs the
 * server task from bound port to shutdown. bind_lan_listener yields a raw descriptor that
 * run_lan_server later adopts, along with a router from build_lan_router and the receiving half of
 * a shutdown signal. Both halves of that signal share one mutex-protected state, which keeps a
 * stop that fires before the server waits for it from being lost. The task finishes by clearing
 * its record in the server control.
 */
#include "server/lan_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <iterator>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/embedded_assets.h"
#include "core/page_scheme.h"
#include "core/json_writer.h"
#include "server/access.h"
#include "server/http/cors.h"
#include "server/http/server.h"
#include "server/sse.h"

namespace vm {

namespace asio = boost::asio;
using boost::system::error_code;
using http::Request;
using http::Response;

std::vector<std::string> lan_allowed_origins() {
  std::vector<std::string> origins(std::begin(kPageOrigins), std::end(kPageOrigins));
  origins.insert(origins.end(), {"http://localhost:5810", "http://127.0.0.1:5810"});
  return origins;
}

// The query is cut and leading slashes are dropped before the lookup, so "/?x=1" becomes an empty
// path and then "mobile.html".
Response serve_embedded_asset(std::string_view path) {
  path = path.substr(0, path.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "mobile.html";
  Response res;
  if (const EmbeddedAsset* a = lookup_embedded_asset(path)) {
    res.add_header("content-type", std::string(a->mime));
    // The build names the files under assets/ by their content: a name never changes
    // its bytes. The pages name them, so a page is asked again every time.
    if (path.starts_with("assets/")) {
      res.add_header("cache-control", "public, max-age=31536000, immutable");
    } else if (a->mime.starts_with("text/html")) {
      res.add_header("cache-control", "no-cache");
    }
    res.body = http::StaticBytes{a->bytes};
    return res;
  }
  // An unknown name gets the page, even one under assets/, so 404 is left for a build without
  // mobile.html. With no-cache, the page is not kept for a year under an asset's name.
  if (const EmbeddedAsset* page = lookup_embedded_asset("mobile.html")) {
    res.add_header("content-type", "text/html");
    res.add_header("cache-control", "no-cache");
    res.body = http::StaticBytes{page->bytes};
    return res;
  }
  return http::empty_response(404);
}

namespace {

// Moves the method and handler out of each route, so the vector must not be registered a second
// time.
void add_routes(http::RouteGroup& group, std::vector<LanRoute>& routes) {
  for (auto& r : routes) group.route(std::move(r.method), r.pattern, std::move(r.handler));
}

}  // namespace

http::RouterHandle build_lan_router(const LanServerState& state, LanRouterOptions options) {
  const LanCapabilities caps = state.capabilities;

  http::RouteGroup api;
  add_routes(api, options.api);
  api.route("GET", "/api/sse", handle_sse(state.bus, state.hub, options.sse_keep_alive));
  // Goes on before /api/access is merged in, which keeps that route outside the access check.
  api.route_layer(require_access(caps));

  http::RouteGroup access;
  access.route("POST", "/api/access", handle_access(caps));
  api.merge(std::move(access));
  // Follows the merge so that it covers /api/access as well. Browsers send a preflight without the
  // authorization header, so CORS has to answer ahead of the access check.
  api.layer(http::cors_layer({lan_allowed_origins(), "GET,POST", "authorization,content-type"}));

  http::RouteGroup files;
  add_routes(files, options.files);
  files.route_layer(require_access(caps));

  http::RouteGroup capability;
  add_routes(capability, options.capability);

  auto router = std::make_shared<http::Router>();
  router->merge(std::move(api));
  router->merge(std::move(files));
  router->merge(std::move(capability));
  router->fallback([](Request& req) -> asio::awaitable<Response> { co_return serve_embedded_asset(req.path()); });
  router->layer(require_lan_host());
  return router;
}

struct ShutdownReceiver::State {
  using Channel = asio::experimental::concurrent_channel<void(error_code)>;
  // Guards fired and waiters together; fired never goes back to false.
  std::mutex mutex;
  bool fired = false;
  std::vector<std::shared_ptr<Channel>> waiters;

  void fire() {
    std::vector<std::shared_ptr<Channel>> wake;
    {
      std::lock_guard lock(mutex);
      fired = true;
      // Taking the list in the same locked step that sets fired means a waiter is either in this
      // list or sees the flag. The sends happen after the unlock, so a woken waiter does not find
      // the mutex held; a second call finds nobody to wake.
      wake.swap(waiters);
    }
    for (auto& w : wake) w->try_send(error_code{});
  }
};

asio::awaitable<void> ShutdownReceiver::wait() {
  auto ex = co_await asio::this_coro::executor;
  // The one-slot buffer matters: fire() may run after the channel is listed but before
  // async_receive starts. try_send then stores the message, where without a buffer it would fail
  // and the wait would never end.
  auto ch = std::make_shared<State::Channel>(ex, 1);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) co_return;
    state_->waiters.push_back(ch);
  }
  error_code ec;
  // Cancellation arrives in ec instead of as an exception. After a normal wake there is nothing to
  // erase, since fire() already emptied the list.
  co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // Cancelled (the server ended for another reason): leave the list tidy.
    std::lock_guard lock(state_->mutex);
    std::erase(state_->waiters, ch);
  }
}

bool ShutdownReceiver::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

ShutdownSignal make_shutdown_signal() {
  auto state = std::make_shared<ShutdownReceiver::State>();
  // The guard fires in its destructor: both fire() (which drops the action after
  // running it) and dropping the sender unfired destroy it.
  struct FireOnDrop {
    explicit FireOnDrop(std::shared_ptr<ShutdownReceiver::State> s) : state(std::move(s)) {}
    // A copy's destructor would fire the signal while the original was still held.
    FireOnDrop(const FireOnDrop&) = delete;
    FireOnDrop& operator=(const FireOnDrop&) = delete;
    ~FireOnDrop() { state->fire(); }
    std::shared_ptr<ShutdownReceiver::State> state;
  };
  auto guard = std::make_shared<FireOnDrop>(state);
  // Once this function returns, the sender's action holds the guard, so destroying the action
  // fires. Another lasting reference to the guard would hold the signal back.
  auto sender = std::make_shared<ShutdownSender>([guard]() {});
  return {std::move(sender), ShutdownReceiver(std::move(state))};
}

Result<LanListener> bind_lan_listener(uint16_t first, uint16_t last) {
  const auto any = asio::ip::address_v4::any();
  // The counter is wider than a port: with last at 65535 a 16-bit one would wrap to 0 and loop
  // forever. Any bind error moves on to the next port, and first > last fails without trying one.
  for (uint32_t port = first; port <= last; ++port) {
    auto fd = http::bind_listener(any, static_cast<uint16_t>(port));
    if (fd) return LanListener{*fd, static_cast<uint16_t>(port)};
  }
  return fail("no free port in " + std::to_string(first) + "\u2013" + std::to_string(last) + " for the LAN server");
}

asio::awaitable<void> run_lan_server(int listener_fd, http::RouterHandle router, ShutdownReceiver shutdown,
                                     ServerControlHandle control, uint64_t generation,
                                     http::ConnectionOptions options) {
  try {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex);
    error_code ec;
    int listening = 0;
    socklen_t len = sizeof listening;
    // A descriptor that is not a socket fails the call itself; a socket that is not listening
    // leaves the value 0 and is turned down as an invalid argument.
    if (::getsockopt(listener_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0)
      ec = error_code(errno, boost::system::system_category());
    else if (!listening)
      ec = make_error_code(boost::system::errc::invalid_argument);
    if (!ec) acceptor.assign(asio::ip::tcp::v4(), listener_fd, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) {
      std::fprintf(stderr, "LAN server failed to start: %s\n", ec.message().c_str());
      ::close(listener_fd);
    } else {
      auto opts = std::make_shared<const http::ConnectionOptions>(std::move(options));
      // wait() reads the receiver's state through its this pointer, so the receiver must outlive
      // it; as a by-value parameter it lives in this coroutine's frame.
      co_await http::serve(acceptor, router, opts, shutdown.wait());
    }
  } catch (const std::exception&) {
    // Serving errors are not reported; the record is still cleared below.
  }
  // Reached after a failed start, a normal stop and a caught exception alike.
  control->clear_if_generation(generation);
}

Response api_internal_error(std::string_view context, const Error& error) {
  // The context is a view without a guaranteed terminator, hence the explicit length. The details
  // go to stderr, and the client sees just the fixed text.
  std::fprintf(stderr, "api %.*s: %s\n", static_cast<int>(context.size()), context.data(), error.outer().c_str());
  return http::text_response(500, "internal error");
}

// The message reaches the client as given, unlike the error text in api_internal_error.
Response bad_request_response(std::string message) { return http::text_response(400, std::move(message)); }

void serialize_kind_tag(json::Writer& w, std::string_view kind) { w.member("kind", kind); }

}  // namespace vm
