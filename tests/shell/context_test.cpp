/*
 * Checks the configuration that generated_context assembles from page assets and build settings,
 * and how package markers map to package kinds. The tests cover the compiled-in values, the errors
 * for a malformed version or development address, and the marker lookup. Each test builds the
 * contexts it needs, so nothing carries over between them and their order does not matter.
 */
#include <gtest/gtest.h>

#include "core/random.h"
#include "shell/context.h"
#include "shell/csp.h"

namespace vm::shell {
namespace {

TEST(Context, CompiledInConfiguration) {
  Result<Context> c = generated_context(PageAssets());
  ASSERT_TRUE(c.ok()) << c.error().chain();
  const AppConfig& cfg = c->config;
  EXPECT_EQ(cfg.product_name, "Velmarin");
  EXPECT_EQ(cfg.main_binary_name, "Velmarin");
  EXPECT_EQ(cfg.identifier, "com.velmarin.desktop");
  EXPECT_EQ(c->package.name, "Velmarin");
  EXPECT_EQ(c->package.version.text(), VELMARIN_VERSION);
  EXPECT_EQ(c->package.description, "Velmarin — local media library + cast to TV");
  EXPECT_EQ(c->package.package_name, "velmarin");
  EXPECT_EQ(cfg.asset_scope, std::vector<std::string>{"$APPDATA/cover/**"});
  EXPECT_EQ(cfg.dev_url, "http://localhost:5810/");
  EXPECT_EQ(cfg.frontend_dist, "../dist");
  // One check for four switches: it fails as soon as any of them is on.
  EXPECT_FALSE(cfg.windows_from_config || cfg.tray_from_config || cfg.global_page_interface || cfg.freeze_prototype);
  EXPECT_EQ(policy_config_text(cfg.csp),
            "default-src 'self' velmarin-ui: asset:; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* "
            "http://localhost:* ws://127.0.0.1:* ws://localhost:*; img-src 'self' asset: http://asset.localhost "
            "data: http://127.0.0.1:* http://localhost:*; media-src 'self' http://127.0.0.1:* http://localhost:*; "
            "script-src 'self'; style-src 'self' 'unsafe-inline';");
  ASSERT_EQ(cfg.plugins.size(), 2u);
  EXPECT_EQ(cfg.plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["velmarin"]}})");
  const json::Value& up = cfg.plugins.at("updater");
  ASSERT_EQ(up.at("endpoints").size(), 1u);
  std::string endpoint = up.at("endpoints")[0].get<std::string>();
  // rfind with position 0 can match only at the very start, so this is a prefix test. Together
  // with the 20-character tail below it leaves the host unchecked.
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_EQ(endpoint.substr(endpoint.size() - 20), "/updater/update.json");
  EXPECT_EQ(c->default_window_icon.width, 32);
  // 32 by 32 pixels at 4 bytes each make 4096 bytes.
  EXPECT_EQ(c->default_window_icon.rgba.size(), 4096u);
  // An exact count, so granting or withdrawing a command means updating this number.
  EXPECT_EQ(c->authority.granted_commands.size(), 94u);
}

TEST(Context, UpdaterKeyIsAMinisignPublicKeyFile) {
  std::string key = generated_context(PageAssets())->config.plugins.at("updater").at("pubkey").get<std::string>();
  ASSERT_EQ(key.size(), 152u);
  // Standard base64 decodes to two lines: the comment naming the key id, and "Ed" + id + key.
  EXPECT_EQ(base64_encode(std::string("untrusted comment: minisign public key ")).substr(0, 48), key.substr(0, 48));
}

TEST(Context, FailsOnlyOnBadVersionOrDevAddress) {
  BuildSettings s = compiled_build_settings();
  // The updater reads versions with the same reader: a build it could never update
  // does not start.
  for (const char* bad : {"0.2", "1.0.0-rc_1", "1.0.0-01", "1.0.0+build..1", "1.0.0-a..b"}) {
    s.version = bad;
    // The bad versions are, in order: a missing patch number, an underscore, a numeric part with a
    // leading zero, and an empty part in the build and in the pre-release text.
    EXPECT_EQ(generated_context(PageAssets(), s).error().outer(), std::string("invalid version `") + bad + "`");
  }
  s.version = "1.0.0-rc.1+build.5";
  ASSERT_TRUE(generated_context(PageAssets(), s).ok());
  EXPECT_EQ(generated_context(PageAssets(), s)->package.version.text(), "1.0.0-rc.1+build.5");
  // Restores the valid version, so the address is the only thing left that can fail.
  s = compiled_build_settings();
  s.dev_url = "localhost:5810";
  EXPECT_EQ(generated_context(PageAssets(), s).error().outer(), "invalid dev url `localhost:5810`");
}

TEST(Context, PackageKindMarker) {
  struct M { const char* marker; std::optional<PackageKind> kind; };
  const M cases[] = {
      {"__VELMARIN_PACKAGE_KIND_DEB", PackageKind::Deb},  {"__VELMARIN_PACKAGE_KIND_RPM", PackageKind::Rpm},
      {"__VELMARIN_PACKAGE_KIND_APP", PackageKind::AppImage}, {"__VELMARIN_PACKAGE_KIND_MSI", PackageKind::Msi},
      {"__VELMARIN_PACKAGE_KIND_NSS", PackageKind::Nsis}, {"__VELMARIN_PACKAGE_KIND_UNK", std::nullopt},
      {"__VELMARIN_PACKAGE_KIND_deb", std::nullopt},      {"", std::nullopt},
  };
  // The match is case-sensitive, so the lower-case suffix gives no kind, just like the unknown and
  // the empty marker.
  for (const M& c : cases) EXPECT_EQ(package_kind_of(c.marker), c.kind) << c.marker;
  // A 24-character prefix plus a three-letter suffix.
  EXPECT_EQ(package_marker().size(), 27u);
  EXPECT_EQ(bundle_type(), PackageKind::AppImage);
}

}  // namespace
}  // namespace vm::shell
