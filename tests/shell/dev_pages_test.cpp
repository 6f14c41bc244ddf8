/*
 * Maps addresses of the page scheme to addresses on a development server, checked by a table of
 * pairs. The path and query are carried over unchanged, while addresses of another origin give no
 * result.
 */
#include <gtest/gtest.h>

#include "shell/dev_pages.h"

namespace vm::shell {
namespace {

TEST(DevPages, PageSchemeUrisMapBelowTheDevelopmentServer) {
  // No value in the last field means the address must not be fetched. The server's address may end
  // in a slash or not; either way exactly one joins it to the path. Percent escapes stay encoded,
  // and a fragment such as #library is cut off, as it is not part of a request.
  struct Case { const char* dev_url; const char* page_uri; std::optional<std::string> fetched; };
  const Case cases[] = {
      {"http://localhost:5810/", "velmarin-ui://localhost/index.html", "http://localhost:5810/index.html"},
      {"http://localhost:5810", "velmarin-ui://localhost/index.html", "http://localhost:5810/index.html"},
      {"http://localhost:5810/", "velmarin-ui://localhost/", "http://localhost:5810/"},
      {"http://localhost:5810/", "velmarin-ui://localhost", "http://localhost:5810/"},
      {"http://localhost:5810/", "velmarin-ui://localhost/node_modules/.vite/deps/solid-js.js?v=1a2b",
       "http://localhost:5810/node_modules/.vite/deps/solid-js.js?v=1a2b"},
      {"http://localhost:5810/", "velmarin-ui://localhost/src/a%20b.jsx?import", "http://localhost:5810/src/a%20b.jsx?import"},
      {"http://localhost:5810/", "velmarin-ui://localhost/index.html#library", "http://localhost:5810/index.html"},
      // Only the application's own origin is fetched.
      {"http://localhost:5810/", "http://localhost:5810/index.html", std::nullopt},
      {"http://localhost:5810/", "velmarin-ui://elsewhere/index.html", std::nullopt},
      {"http://localhost:5810/", "velmarin-ui://localhost:5810/index.html", std::nullopt},
      {"http://localhost:5810/", "velmarin-ui://user@localhost/index.html", std::nullopt},
      {"http://localhost:5810/", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(dev_page_url(c.dev_url, c.page_uri), c.fetched) << c.dev_url << " " << c.page_uri;
}

}  // namespace
}  // namespace vm::shell
