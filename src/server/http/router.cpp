/*
 * Takes a request through nested layers to a handler. The global layers end in the route step,
 * which finds the first matching route and runs its layers around a dispatcher; that picks the
 * method and runs its layers around the handler. A layer gets the rest of the chain as a value and
 * decides whether to call it. Merging a group into the router rebuilds the index that the route
 * step reads.
 */
#include "server/http/router.h"

#include <cstdio>
#include <cstdlib>

namespace vm::http {

namespace asio = boost::asio;

asio::awaitable<Response> Next::operator()(Request& req) const { return run_layers(rest, *terminal, req); }

asio::awaitable<Response> run_layers(std::span<const Layer> layers, const Handler& terminal, Request& req) {
  if (layers.empty()) return terminal(req);
  // Next holds only a view of the remaining layers and a pointer to the terminal, so both must
  // outlive the awaited result.
  return layers.front()(req, Next{layers.subspan(1), &terminal});
}

RouteGroup& RouteGroup::route(std::string method, std::string_view pattern, Handler handler) {
  auto parsed = PathPattern::parse(pattern);
  if (!parsed) {
    std::fprintf(stderr, "route %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
                 parsed.error().chain().c_str());
    std::abort();
  }
  for (auto& r : routes_) {
    // Patterns compare as text: "/{a}" and "/{b}" stay two routes, and the earlier one answers the
    // paths both match, with 405 for a method it lacks. A method that joins a route comes under
    // the layers the route already has, but starts with no layers of its own.
    if (r.pattern.text() == pattern) {
      r.methods.push_back({std::move(method), std::move(handler), {}});
      return *this;
    }
  }
  Route r{std::move(*parsed), {}, {}};
  r.methods.push_back({std::move(method), std::move(handler), {}});
  routes_.push_back(std::move(r));
  return *this;
}

RouteGroup& RouteGroup::route_layer(Layer layer) {
  // Inserted at the front, so the layer added last is outermost: adding A and then B runs B, A,
  // handler.
  for (auto& r : routes_)
    for (auto& m : r.methods) m.layers.insert(m.layers.begin(), layer);
  return *this;
}

RouteGroup& RouteGroup::layer(Layer layer) {
  for (auto& r : routes_) r.layers.insert(r.layers.begin(), layer);
  return *this;
}

RouteGroup& RouteGroup::merge(RouteGroup other) {
  // Equal patterns are not joined here; the route that was there first takes the request.
  for (auto& r : other.routes_) routes_.push_back(std::move(r));
  return *this;
}

Router::Router() : route_step_([this](Request& r) { return route_or_fallback(r); }) {}

Router& Router::merge(RouteGroup group) {
  routes_.merge(std::move(group));
  index_routes();
  return *this;
}

// Stores positions, not pointers, since routes_ may reallocate as it grows. Going through the
// routes in order leaves each list ascending, which route_or_fallback relies on.
void Router::index_routes() {
  by_first_.clear();
  any_first_.clear();
  for (size_t i = 0; i < routes_.routes_.size(); ++i) {
    if (const std::string* first = routes_.routes_[i].pattern.first_literal())
      by_first_[*first].push_back(i);
    else
      any_first_.push_back(i);
  }
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::layer(Layer layer) {
  layers_.insert(layers_.begin(), std::move(layer));
  return *this;
}

asio::awaitable<Response> Router::handle(Request& req) const { return run_layers(layers_, route_step_, req); }

asio::awaitable<Response> Router::answer(Request& req) const {
  try {
    // Awaited inside the try, because a coroutine's exception surfaces at the await; returning the
    // awaitable would let it escape the handlers below.
    co_return co_await handle(req);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "LAN server: route failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "LAN server: route failed: unknown exception\n");
  }
  co_return text_response(500, "internal error");
}

namespace {

const RouteGroup::MethodHandler* find_method(const std::vector<RouteGroup::MethodHandler>& methods,
                                             std::string_view method) {
  // All methods are searched before HEAD falls back to GET, so an explicit HEAD handler wins even
  // if registered after GET.
  for (const auto& m : methods)
    if (m.method == method) return &m;
  if (method == "HEAD")
    for (const auto& m : methods)
      if (m.method == "GET") return &m;
  return nullptr;
}

Response method_not_allowed(const std::vector<RouteGroup::MethodHandler>& methods) {
  std::string allow;
  bool has_head = false;
  // Looked up beforehand so that HEAD is not listed twice: GET and POST give "GET,HEAD,POST",
  // while GET and HEAD give "GET,HEAD".
  for (const auto& m : methods) has_head |= m.method == "HEAD";
  for (const auto& m : methods) {
    if (!allow.empty()) allow += ',';
    allow += m.method;
    if (m.method == "GET" && !has_head) allow += ",HEAD";
  }
  Response r = empty_response(405);
  r.add_header("allow", std::move(allow));
  return r;
}

}  // namespace

asio::awaitable<Response> Router::route_or_fallback(Request& req) const {
  const std::string_view path = req.path();
  // A path that does not start with "/" matches no route.
  static const std::vector<size_t> kNone;
  const std::vector<size_t>* literal = &kNone;
  const std::vector<size_t>* any = &kNone;
  if (!path.empty() && path.front() == '/') {
    any = &any_first_;
    // For "/a/b" the slash is at 2, so one character is taken: "a". For "/a" npos - 1 is cut to
    // the end of the path, and "/" gives an empty segment, the key of the pattern "/".
    const std::string_view first = path.substr(1, path.find('/', 1) - 1);
    if (auto it = by_first_.find(first); it != by_first_.end()) literal = &it->second;
  }
  // Both lists ascend: walk them together to keep registration order.
  size_t a = 0, b = 0;
  while (a < literal->size() || b < any->size()) {
    // Takes the smaller of the two front positions: literal {0, 3} and any {1} are tried as 0, 1,
    // 3.
    const size_t at =
        b == any->size() || (a < literal->size() && (*literal)[a] < (*any)[b]) ? (*literal)[a++] : (*any)[b++];
    const auto& route = routes_.routes_[at];
    auto caps = route.pattern.match(path);
    if (!caps) continue;
    req.params = std::move(*caps);
    // The layers keep a pointer to this handler, so it lives in this coroutine's frame until the
    // await below is done. Finding the method inside it lets the route's layers see requests that
    // end in 405 too.
    const Handler dispatch = [&route](Request& r) -> asio::awaitable<Response> {
      const auto* m = find_method(route.methods, r.method);
      if (!m) co_return method_not_allowed(route.methods);
      co_return co_await run_layers(m->layers, m->handler, r);
    };
    co_return co_await run_layers(route.layers, dispatch, req);
  }
  if (!fallback_) co_return empty_response(404);
  co_return co_await fallback_(req);
}

}  // namespace vm::http
