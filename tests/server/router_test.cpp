/*
 * Checks which route a Router picks and what it answers when none fits. Handlers made here echo
 * their own name and the parameters captured from the path, so the answer text shows both the
 * choice and the captures. Route groups are merged into a router, a request is run through it on a
 * private io_context, and the response is flattened to a string such as "200 api x=other" for
 * comparison with a table.
 */
#include "server/http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vm::http {
namespace {

namespace asio = boost::asio;

Handler answer(std::string name) {
  return [name](Request& req) -> asio::awaitable<Response> {
    std::string text = name;
    for (const auto& [k, v] : req.params) text += " " + k + "=" + v;
    co_return text_response(200, std::move(text));
  };
}

// Literal and parameter first segments interleaved: the first route in registration
// order that takes the path must answer, whichever kind its first segment is.
std::shared_ptr<Router> mixed_router() {
  // The order of these calls is what the test relies on: "/api/movies" also fits "/api/{x}" and
  // "/{a}/{b}", and wins by being registered earlier.
  RouteGroup g;
  g.route("GET", "/api/movies", answer("movies"));
  g.route("GET", "/{page}", answer("page"));
  g.route("GET", "/api/{x}", answer("api"));
  g.route("POST", "/api/{x}", answer("api-post"));
  g.route("GET", "/{a}/{b}", answer("two"));
  g.route("GET", "/media/{*path}", answer("media"));
  g.route("GET", "/", answer("root"));
  auto r = std::make_shared<Router>();
  r->merge(std::move(g));
  RouteGroup late;
  late.route("GET", "/late/{*rest}", answer("late"));
  r->merge(std::move(late));
  r->fallback(answer("fallback"));
  return r;
}

// The coroutine makes progress only inside io.run(), so the future must be read after it; get()
// first would block forever. An empty or non-text body leaves the bare status, as in "405".
std::string dispatch(const Router& router, std::string method, std::string target) {
  asio::io_context io;
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  auto done = asio::co_spawn(io, router.handle(req), asio::use_future);
  io.run();
  Response res = done.get();
  auto* text = std::get_if<std::string>(&res.body);
  return std::to_string(res.status) + (text && !text->empty() ? " " + *text : "");
}

TEST(Router, FirstRouteInRegistrationOrderAnswers) {
  const auto router = mixed_router();
  struct Case {
    const char* method;
    const char* target;
    const char* answer;
  };
  // A POST passes over the GET route on the same path, and HEAD is answered by a GET route. The
  // query is not part of the match, while a trailing slash is: "/api/movies/" fits no pattern and
  // reaches the fallback.
  const Case cases[] = {
      {"GET", "/api/movies", "200 movies"},
      {"GET", "/api/movies?sort=title", "200 movies"},
      {"GET", "/api", "200 page page=api"},
      {"GET", "/api/other", "200 api x=other"},
      {"POST", "/api/other", "200 api-post x=other"},
      {"HEAD", "/api/other", "200 api x=other"},
      {"GET", "/x/y", "200 two a=x b=y"},
      {"GET", "/media/a", "200 two a=media b=a"},  // the parameter route came first
      {"GET", "/media/a/b", "200 media path=a/b"},
      {"GET", "/", "200 root"},
      {"GET", "/late/x/y", "200 late rest=x/y"},
      {"GET", "/api/movies/", "200 fallback"},
      {"GET", "/a/b/c", "200 fallback"},
      {"GET", "relative", "200 fallback"},
      {"GET", "", "200 fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(dispatch(*router, c.method, c.target), c.answer);
  }
}

// This router has no fallback, so a known path with another method and an unknown path can be told
// apart.
TEST(Router, PathWithoutMethodAnswers405AndNoFallbackAnswers404) {
  RouteGroup g;
  g.route("POST", "/api/progress", answer("progress"));
  Router router;
  router.merge(std::move(g));
  EXPECT_EQ(dispatch(router, "GET", "/api/progress"), "405");
  EXPECT_EQ(dispatch(router, "GET", "/nothing"), "404");
}

}  // namespace
}  // namespace vm::http
