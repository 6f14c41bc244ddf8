/*
 * Assembles the application context from compiled-in values and tells from a marker in the
 * executable how the program was packaged. compiled_build_settings collects the values that come
 * from the build; generated_context checks the version and the development address, then fills in
 * the configuration, icon and command authority and takes over the page assets. The package kind
 * is read separately at run time: package_marker copies the bytes, package_kind_of maps them, and
 * running_appimage consults the environment only when they name an AppImage.
 */
#include "shell/context.h"

#include <cstdlib>

#include <boost/url/parse.hpp>

// The version is the project's, as CMake has it: never a copy that a release could miss.
#ifndef VELMARIN_VERSION
#error "VELMARIN_VERSION is set by the build from the project's version"
#endif
#ifndef VELMARIN_UPDATER_ENDPOINT
// A definition given by the build replaces this default; the same holds for the key below.
#define VELMARIN_UPDATER_ENDPOINT "https://updates.velmarin.app/updater/update.json"
#endif
#ifndef VELMARIN_UPDATER_PUBKEY
#define VELMARIN_UPDATER_PUBKEY                                                          \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDQ3NUY0QTI3NzQ3MUQ5NgpSV1NXSFVk" \
  "M292UjExTEZ5dGNyZk5wcVN2TlNnZEE1OUcwUlRTK1pUdlNJdDdENnNOM09xS1lmZAo="
#endif

// The package-type marker: the packaging step finds this text in the executable and
// overwrites its last three characters. Read through a volatile reference so that the
// compiler never folds the original bytes into the code.
extern "C" {
// The text has 27 characters and the array a 28th for the NUL, so an overwritten ending must stay
// three characters long. The attribute keeps the compiler from dropping the array.
__attribute__((used)) volatile const char velmarin_package_kind_marker[28] = "__VELMARIN_PACKAGE_KIND_APP";
}

namespace vm::shell {
namespace {

constexpr std::string_view kMarkerPrefix = "__VELMARIN_PACKAGE_KIND_";

constexpr std::array<uint8_t, 32 * 32 * 4> make_icon() {
  // A rounded tile with a diagonal gradient from #1E2233 to #0D0F16 and a white point.
  std::array<uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      int i = (y * 32 + x) * 4;
      // Distance into a corner square, 0 along the straight middle; x = 0 and x = 31 both give 7.
      // Pixel (2,2) has 25 + 25 = 50 and falls outside the rounded corner, (3,2) has 16 + 25 = 41
      // and lies inside.
      int cx = x < 7 ? 7 - x : (x > 24 ? x - 24 : 0);
      int cy = y < 7 ? 7 - y : (y > 24 ? y - 24 : 0);
      bool inside = cx * cx + cy * cy <= 49;
      int t = x + y;  // 0..62
      // Multiplied before dividing, since t / 62 alone would be 0 up to the last pixel. At t = 31
      // red is 30 - 17 * 31 / 62 = 22.
      px[i + 0] = static_cast<uint8_t>(0x1E - (0x1E - 0x0D) * t / 62);
      px[i + 1] = static_cast<uint8_t>(0x22 - (0x22 - 0x0F) * t / 62);
      px[i + 2] = static_cast<uint8_t>(0x33 - (0x33 - 0x16) * t / 62);
      px[i + 3] = inside ? 255 : 0;
      int dx = x - 10, dy = y - 21;
      if (inside && dx * dx + dy * dy <= 5) px[i + 0] = px[i + 1] = px[i + 2] = 255;
      // The beam from the point towards the upper right.
      if (inside && x > 10 && x < 27 && y < 21 && (21 - y) * 10 >= (x - 10) * 7 && (21 - y) * 10 <= (x - 10) * 13) {
        // Halving first leaves room for the added light: where the beam crosses the white point,
        // blue becomes 255 / 2 + 127 = 254, still within a byte.
        px[i + 0] = static_cast<uint8_t>(px[i + 0] / 2 + 110);
        px[i + 1] = static_cast<uint8_t>(px[i + 1] / 2 + 112);
        px[i + 2] = static_cast<uint8_t>(px[i + 2] / 2 + 127);
      }
    }
  }
  return px;
}

// WindowIcon holds only a view of the pixels, so they need static storage that outlasts a Context.
constexpr std::array<uint8_t, 32 * 32 * 4> kIcon = make_icon();

bool valid_dev_url(std::string_view text) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return false;
  // `localhost:5810/` parses with localhost as its scheme, so it is the scheme test that refuses
  // it.
  return (u->scheme() == "http" || u->scheme() == "https") && u->has_authority() && !u->host().empty();
}

}  // namespace

BuildSettings compiled_build_settings() {
  return {VELMARIN_VERSION, "http://localhost:5810/", VELMARIN_UPDATER_ENDPOINT, VELMARIN_UPDATER_PUBKEY};
}

// The version is kept twice, as text in the configuration and parsed in the package information;
// both come from settings.version and must stay in step.
Result<Context> generated_context(PageAssets assets, const BuildSettings& settings) {
  VM_TRY(SemVer version, parse_semver(settings.version));
  if (!valid_dev_url(settings.dev_url)) return fail("invalid dev url `" + settings.dev_url + "`");
  AppConfig c;
  c.product_name = "Velmarin";
  c.main_binary_name = "Velmarin";
  c.version = settings.version;
  c.identifier = "com.velmarin.desktop";
  c.csp = app_policy(kPageScheme);
  c.asset_scope = {"$APPDATA/cover/**"};
  c.dev_url = settings.dev_url;
  c.frontend_dist = "../dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.external_bin = {"binaries/velmarin-ffmpeg", "binaries/velmarin-ffprobe"};
  c.rpm_release = "1";
  c.plugins["deep-link"] = json::Value{{"desktop", {{"schemes", json::Value::array({"velmarin"})}}}};
  c.plugins["updater"] = json::Value{{"endpoints", json::Value::array({settings.updater_endpoint})},
                                     {"pubkey", settings.updater_pubkey}};
  PackageInfo p{"Velmarin", version, "The Velmarin developers", "Velmarin — local media library + cast to TV",
                "velmarin"};
  return Context{std::move(c), std::move(p), WindowIcon{32, 32, kIcon}, std::move(assets),
                 build_authority(build_manifests())};
}

std::optional<PackageKind> package_kind_of(std::string_view marker) {
  struct Known { const char* suffix; PackageKind kind; };
  static constexpr Known kKnown[] = {{"DEB", PackageKind::Deb}, {"RPM", PackageKind::Rpm},
                                     {"APP", PackageKind::AppImage}, {"MSI", PackageKind::Msi},
                                     {"NSS", PackageKind::Nsis}};
  // The whole marker must match: an ending overwritten with DEB gives Deb, while an unknown ending
  // or a changed prefix gives no kind.
  for (const Known& k : kKnown)
    if (marker == std::string(kMarkerPrefix) + k.suffix) return k.kind;
  return std::nullopt;
}

std::string package_marker() {
  std::string s;
  // Copied byte by byte so that each read goes through the volatile array; the bound leaves out
  // the NUL.
  for (size_t i = 0; i < 27; ++i) s += velmarin_package_kind_marker[i];
  return s;
}

std::optional<PackageKind> bundle_type() { return package_kind_of(package_marker()); }

std::optional<std::string> running_appimage() {
  // A process can inherit APPIMAGE from another AppImage that started it, so the variable counts
  // only when this executable's own marker agrees.
  if (bundle_type() != PackageKind::AppImage) return std::nullopt;
  const char* image = std::getenv("APPIMAGE");
  if (!image || *image != '/') return std::nullopt;
  return std::string(image);
}

}  // namespace vm::shell
