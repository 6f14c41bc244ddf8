// Our router: routes in groups, layers around them, a fallback, and layers over
// everything. Layer placement decides what a request meets:
//   - Router::layer: every request, the fallback included, before routing;
//   - RouteGroup::layer: every request whose path matches a route of the group, for
//     every method (so also the 405 answer and OPTIONS);
//   - RouteGroup::route_layer: only when path and method both match.
// A GET route also answers HEAD (the handler sees the method "HEAD"; the connection
// sends no body). A path that matches with no handler for the method gets 405.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http/message.h"
#include "server/http/path_pattern.h"

namespace vm::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
struct Next;
using Layer = std::function<boost::asio::awaitable<Response>(Request&, Next)>;

// The rest of a layer chain; calling it runs the inner layers and the handler.
struct Next {
  std::span<const Layer> rest;
  const Handler* terminal = nullptr;
  boost::asio::awaitable<Response> operator()(Request& req) const;
};

// Runs `req` through `layers` (outermost first) and then `terminal`. Not a coroutine of
// its own (one frame less per layer and request): the result must be awaited at once,
// while `layers` and `terminal` live.
boost::asio::awaitable<Response> run_layers(std::span<const Layer> layers, const Handler& terminal, Request& req);

class RouteGroup {
 public:
  // Adds a handler for one method; a second method on the same pattern joins its route.
  // A malformed pattern is a programming error and aborts.
  RouteGroup& route(std::string method, std::string_view pattern, Handler handler);
  // Wraps every handler registered so far (path and method matched).
  RouteGroup& route_layer(Layer layer);
  // Wraps every route registered so far, for every method.
  RouteGroup& layer(Layer layer);
  // Appends the routes of another group, with their layers.
  RouteGroup& merge(RouteGroup other);

 public:
  struct MethodHandler {
    std::string method;
    Handler handler;
    std::vector<Layer> layers;  // outermost first
  };
  struct Route {
    PathPattern pattern;
    std::vector<MethodHandler> methods;
    std::vector<Layer> layers;  // outermost first
  };

 private:
  friend class Router;
  std::vector<Route> routes_;
};

class Router {
 public:
  Router();
  // The route step refers to its router.
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Router& merge(RouteGroup group);
  Router& fallback(Handler handler);
  Router& layer(Layer layer);

  // The whole dispatch: global layers, route match (first in registration order), path
  // layers, method (HEAD served by GET), route layers, handler; otherwise the fallback
  // (404 without one).
  boost::asio::awaitable<Response> handle(Request& req) const;
  // handle() at a connection's edge: whatever a route throws becomes 500 after a line on
  // standard error, so every request is answered.
  boost::asio::awaitable<Response> answer(Request& req) const;

 private:
  boost::asio::awaitable<Response> route_or_fallback(Request& req) const;
  void index_routes();
  Handler route_step_;  // route_or_fallback, the terminal of the global layers
  RouteGroup routes_;
  // Route positions by literal first segment, and those whose first segment is a
  // parameter: a request is matched only against routes that can take its path (every
  // route was tried for every request, a tenth of a page request's CPU in user space).
  std::map<std::string, std::vector<size_t>, std::less<>> by_first_;
  std::vector<size_t> any_first_;
  Handler fallback_;
  std::vector<Layer> layers_;
};

using RouterHandle = std::shared_ptr<const Router>;

}  // namespace vm::http
