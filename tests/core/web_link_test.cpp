/*
 * Checks which links parse_web_link accepts for LinkUse::Website and LinkUse::Opener, and the
 * exact text it hands back. Each input goes through both uses, and a refusal must carry the
 * message belonging to that use.
 */
#include "core/web_link.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vm {
namespace {

// One parser for both users of links: the website command and the shell's opener.
TEST(WebLink, WhatEachUseHandsOn) {
  struct Case {
    const char* text;
    std::optional<std::string> website;  // none: refused
    // Differs from website only for mailto and tel links, which the opener also takes; a bare
    // "mailto:" with nothing after it is refused.
    std::optional<std::string> opener;
  };
  const Case cases[] = {
      {"https://example.org/help?q=1#top", "https://example.org/help?q=1#top", "https://example.org/help?q=1#top"},
      {"HTTP://EXAMPLE.ORG", "HTTP://EXAMPLE.ORG", "HTTP://EXAMPLE.ORG"},
      {"https://example.org/stra\u00dfe?q=\u00fc", "https://example.org/stra%C3%9Fe?q=%C3%BC",
       "https://example.org/stra%C3%9Fe?q=%C3%BC"},
      {"https://b\u00fccher.example/", "https://b%C3%BCcher.example/", "https://b%C3%BCcher.example/"},
      {"mailto:a@example.org", std::nullopt, "mailto:a@example.org"},
      {"MAILTO:a@example.org", std::nullopt, "MAILTO:a@example.org"},
      {"tel:+4930123", std::nullopt, "tel:+4930123"},
      {"mailto:", std::nullopt, std::nullopt},
      {"file:///etc/passwd", std::nullopt, std::nullopt},
      {"javascript:alert(1)", std::nullopt, std::nullopt},
      {"/usr/bin/xterm", std::nullopt, std::nullopt},
      {"--help", std::nullopt, std::nullopt},
      {"example.org", std::nullopt, std::nullopt},
      {"http:/nohost", std::nullopt, std::nullopt},
      {"https://", std::nullopt, std::nullopt},
      {"ftp://example.org/", std::nullopt, std::nullopt},
      {"http://exa mple.org/", std::nullopt, std::nullopt},
      {"http://example.org/\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto website = parse_web_link(c.text, LinkUse::Website);
    auto opener = parse_web_link(c.text, LinkUse::Opener);
    // Turns the result into an optional, so that one comparison covers both a refusal and the
    // returned text.
    EXPECT_EQ(website ? std::optional<std::string>(*website) : std::nullopt, c.website) << c.text;
    EXPECT_EQ(opener ? std::optional<std::string>(*opener) : std::nullopt, c.opener) << c.text;
    if (!website) {
      EXPECT_EQ(website.error().outer(), "only absolute http and https links can be opened") << c.text;
    }
    if (!opener) {
      EXPECT_EQ(opener.error().outer(), "not a web link") << c.text;
    }
  }
}

}  // namespace
}  // namespace vm
