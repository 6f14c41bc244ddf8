// The manifest reader decides what is offered.
#include <gtest/gtest.h>

#include "features/updater/manifest.h"

namespace vm::updater {
namespace {

struct ManifestCase {
  std::string body;
  // Otherwise the start of the expected error chain, not the whole of it.
  const char* error;  // nullptr: accepted
};

TEST(UpdaterManifest, RefusesWhatItCannotUse) {
  // A usable platforms member, spliced into the bodies that test another field, so that only that
  // field decides the outcome.
  const std::string platform = R"("platforms":{"linux-x86_64-deb":{"url":"https://h/p","signature":"c2ln"}})";
  // The oversized body is one byte over the limit and all spaces, so the size message has to win
  // over any complaint about its content.
  const ManifestCase cases[] = {
      {R"({"version":"0.3.0",)" + platform + "}", nullptr},
      {R"({"version":"0.3.0","notes":null,"pub_date":null,"extra":[1],)" + platform + "}", nullptr},
      {R"({)" + platform + "}", "invalid update manifest: missing `version`"},
      {R"({"version":3,)" + platform + "}", "invalid update manifest: `version`: invalid type: integer `3`"},
      {R"({"version":"0.3",)" + platform + "}", "invalid update manifest: invalid version `0.3`"},
      {R"({"version":"0.3.0"})", "invalid update manifest: `platforms` must be an object"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64-deb":{"url":"https://h/p"}}})",
       "invalid update manifest: platform `linux-x86_64-deb`: missing `signature`"},
      {R"({"version":"0.3.0","version":"9.0.0",)" + platform + "}", "invalid update manifest: duplicate key"},
      {R"({"version":"0.3.0","notes":7,)" + platform + "}", "invalid update manifest: `notes`"},
      {"[]", "invalid update manifest: expected an object"},
      {"{", "invalid update manifest: "},
      {std::string(kMaxManifestBytes + 1, ' '), "invalid update manifest: larger than 1 MiB"},
  };
  for (const ManifestCase& c : cases) {
    Result<Manifest> m = parse_manifest(c.body);
    if (!c.error) {
      ASSERT_TRUE(m.ok()) << m.error().chain();
      // Both accepted bodies carry the same version and platform, so one set of checks serves
      // them.
      EXPECT_EQ(m->version, "0.3.0");
      EXPECT_EQ(m->platforms.at("linux-x86_64-deb").url, "https://h/p");
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.body.substr(0, 80);
    // rfind from position 0 is a prefix test. For "{" it leaves the parser's own wording open and
    // pins only the leading text.
    EXPECT_EQ(m.error().chain().rfind(c.error, 0), 0u) << m.error().chain();
  }
}

}  // namespace
}  // namespace vm::updater
