/*
 * Runs the access checks on tables of input and expected answer. A Host header passes through two
 * separate functions: is_lan_host decides whether the host is acceptable, and access_cookie_name
 * turns its port into the name that find_access_cookie then looks up. The remaining tests cover
 * the credentials a request can carry: a bearer token in a header, or a capability in the route
 * that must equal the server's own. An absent value and an empty one are different answers here,
 * so tables use nullopt for the first and "" for the second.
 */
#include "server/access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

namespace vm {
namespace {

struct HostCase {
  std::string_view host;
  bool accepted;
};
constexpr HostCase kHostCases[] = {
    {"localhost:6600", true},
    {"LOCALHOST", true},
    {"LocalHost:1", true},
    {"192.168.1.20:6601", true},
    {"127.0.0.1", true},
    {"0.0.0.0", true},
    {"255.255.255.255:80", true},
    {"[::1]:6600", true},
    {"[::1]", true},
    {"[::]", true},
    {"[2001:db8::8a2e:370:7334]", true},
    {"[1:2:3:4:5:6:7:8]:1", true},
    {"[::ffff:192.168.0.1]", true},
    {"[64:ff9b::1.2.3.4]:9", true},
    {"localhost:abc", true},
    {"localhost:", true},
    {"[localhost]:6600", true},
    {"[127.0.0.1]", true},
    {"mybox:6600", false},
    {"localhost.", false},
    {"127.1", false},
    {"127.0.0.01", false},
    {"256.0.0.1", false},
    {"1.2.3.4.5", false},
    {"::1", false},
    {"[::1", false},
    {"::1]", false},
    {"[[::1]]", false},
    {"[::1]]", false},
    {"[::1]x", false},
    {"localhost[]", false},
    {"127.0.0.1[]", false},
    {"localhost[]:6600", false},
    {"local[::1]", false},
    {"[127.0.0.1]x:80", false},
    {"[1:2:3:4:5:6:7:8:9]", false},
    {"[1::2::3]", false},
    {"[12345::1]", false},
    {"[fe80::1%25eth0]", false},
    {"127.0.0.1%1", false},
    {"user@localhost", false},
    {"localhost:66:00", false},
    {"local host", false},
    {"localhost/x", false},
    {"localhost?", false},
    {"localhost#", false},
    {"", false},
    {"localhost\x7f" "", false},
    {"l\xc3\xb6" "calhost", false},
    {"example.com", false},
    {"localhost.localdomain", false},
};

TEST(LanHost, Table) {
  for (const auto& c : kHostCases) EXPECT_EQ(is_lan_host(c.host), c.accepted) << "host: " << c.host;
}

TEST(AccessCookie, Table) {
  struct Case {
    std::string_view header;
    std::optional<std::string_view> value;
  };
  // Spaces around a pair are trimmed, and the first of two equal names wins. The value is returned
  // raw, with quotes and percent escapes kept. A space before the equals sign spoils the name, and
  // a name without an equals sign is no cookie.
  const Case cases[] = {
      {"velmarin_access_6600=abc", "abc"},
      {"a=1; velmarin_access_6600=abc", "abc"},
      {"  velmarin_access_6600=abc  ; b=2", "abc"},
      {"velmarin_access_6600=x; velmarin_access_6600=y", "x"},
      {"velmarin_access_6600=\"q\"", "\"q\""},
      {"velmarin_access_6600=a%20b", "a%20b"},
      {"velmarin_access_6600=", ""},
      {"velmarin_access_6600 =abc", std::nullopt},
      {"xvelmarin_access_6600=abc", std::nullopt},
      {"velmarin_access_66000=abc", std::nullopt},
      {"velmarin_access=abc; velmarin_access_6601=abc", std::nullopt},
      {"velmarin_access_6601=x; velmarin_access_6600=abc", "abc"},
      {"velmarin_access_6600", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_access_cookie(c.header, "velmarin_access_6600"), c.value) << c.header;
}

TEST(AccessCookie, NameCarriesThePort) {
  struct Case {
    std::string_view host;
    std::optional<std::string_view> name;
  };
  // The port is read as a number, so "06600" and "6600" give one name, and a missing or empty port
  // counts as 80. 65536 is above the 16-bit range and gives no name. The host itself is not
  // judged: "[fe80::1%25eth0]" gets a name here although the host table refuses it.
  const Case cases[] = {
      {"192.168.1.20:6601", "velmarin_access_6601"},
      {"localhost:6600", "velmarin_access_6600"},
      {"127.0.0.1", "velmarin_access_80"},
      {"127.0.0.1:", "velmarin_access_80"},
      {"[::1]:6602", "velmarin_access_6602"},
      {"[fe80::1%25eth0]", "velmarin_access_80"},
      {"localhost:06600", "velmarin_access_6600"},
      {"localhost:65536", std::nullopt},
      {"localhost:http", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(access_cookie_name(c.host), c.name) << c.host;
}

TEST(Capability, CompareIsExact) {
  const std::string cap(43, 'A');
  EXPECT_TRUE(capability_eq(cap, cap));
  EXPECT_FALSE(capability_eq(cap, cap.substr(0, 42)));
  // Same length as cap (42 + 1 = 43), so only the last character can tell them apart.
  EXPECT_FALSE(capability_eq(cap, std::string(42, 'A') + "B"));
  EXPECT_FALSE(capability_eq("", cap));
}

TEST(BearerToken, Cases) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> token;
  };
  // The scheme must be exactly "Bearer" and one space, case included. What follows is kept as it
  // is, trailing space too, and a byte outside ASCII refuses the whole value.
  const Case cases[] = {
      {{"Bearer abc"}, "abc"},
      {{"Bearer abc "}, "abc "},
      {{"Bearer "}, ""},
      {{"bearer abc"}, std::nullopt},
      {{"Bearer\tabc"}, std::nullopt},
      {{"Bearer a\x80"}, std::nullopt},
      {{"Basic x", "Bearer abc"}, std::nullopt},  // only the first header counts
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Request req;
    for (const auto& v : c.values) req.headers.push_back({.name = "Authorization", .value = v});
    EXPECT_EQ(bearer_token(req), c.token) << (c.values.empty() ? "<none>" : c.values.front());
  }
}

// A renderer's capability in the route marks its connection as one that presented a
// credential, so that a full server does not close renderers' streams first.
TEST(MediaCapability, AdmitsAndMarksOnlyAMatch) {
  const std::string cap(43, 'M');
  struct Case {
    std::optional<std::string> segment;
    bool admitted;
  };
  const Case cases[] = {{cap, true}, {cap.substr(0, 42), false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment.value_or("<none>"));
    http::Request req;
    // A fresh flag for each case, so that a mark left by an earlier match cannot hide a missing
    // one.
    std::atomic<bool> marked{false};
    req.authenticated = &marked;
    if (c.segment) req.params.push_back({"capability", *c.segment});
    EXPECT_EQ(admits_media_capability(req, cap), c.admitted);
    EXPECT_EQ(marked.load(), c.admitted);
  }
}

}  // namespace
}  // namespace vm
