// Version order decides whether anything is offered; the manifest reader decides what.
#include <gtest/gtest.h>

#include "features/updater/manifest.h"
#include "features/updater/version.h"

namespace vm::updater {
namespace {

struct OrderCase {
  const char* a;
  const char* b;
  int order;  // sign of compare(a, b)
};

constexpr OrderCase kOrder[] = {
    {"0.2.1", "0.2.1", 0},          {"0.10.0", "0.9.9", 1},        {"1.0.0", "0.99.99", 1},
    {"0.2.1", "0.2.10", -1},        {"0.3.0-rc.1", "0.3.0", -1},   {"0.3.0-rc.1", "0.2.1", 1},
    {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
    {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0-beta.11", 1},
    {"1.0.0+build.7", "1.0.0", 0},
};

TEST(UpdaterVersions, SemanticOrder) {
  for (const OrderCase& c : kOrder) {
    Result<Version> a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    int got = compare_versions(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(-((got > 0) - (got < 0)), (compare_versions(*b, *a) > 0) - (compare_versions(*b, *a) < 0)) << c.a;
  }
  for (const char* bad : {"", "0.2", "0.2.1.4", "v0.2.1", "01.2.3", "0.2.1-", "0.2.1-01", "0.2.x", "0.2.1-a..b", " 0.2.1"})
    EXPECT_FALSE(parse_version(bad).ok()) << bad;
}

struct ManifestCase {
  std::string body;
  const char* error;  // nullptr: accepted
};

TEST(UpdaterManifest, RefusesWhatItCannotUse) {
  const std::string platform = R"("platforms":{"linux-x86_64-deb":{"url":"https://h/p","signature":"c2ln"}})";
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
      EXPECT_EQ(m->version, "0.3.0");
      EXPECT_EQ(m->platforms.at("linux-x86_64-deb").url, "https://h/p");
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.body.substr(0, 80);
    EXPECT_EQ(m.error().chain().rfind(c.error, 0), 0u) << m.error().chain();
  }
}

}  // namespace
}  // namespace vm::updater
