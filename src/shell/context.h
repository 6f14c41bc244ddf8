// The compiled-in application context: identity, security policy, asset scope, plugin
// settings, package information, the default window icon, the shell's copy of the
// front-end and the command authority. Built once at start and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"
#include "core/package_kind.h"
#include "core/page_scheme.h"
#include "core/result.h"
#include "core/semver.h"
#include "shell/authority.h"
#include "shell/csp.h"
#include "shell/page_assets.h"

namespace vm::shell {

// The page scheme and its origins (kPageScheme, kPageOrigins) are core/page_scheme.h's,
// shared with the LAN server's cross-origin rules.

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  // Application settings: no window or tray from the configuration, no global page
  // interface, no GTK application id.
  bool windows_from_config = false;
  bool tray_from_config = false;
  bool global_page_interface = false;
  bool register_gtk_app_id = false;
  // Security.
  CspPolicy csp;
  bool freeze_prototype = false;
  bool csp_additions_allowed = true;
  bool asset_protocol_enabled = true;
  std::vector<std::string> asset_scope;
  // Build.
  std::string dev_url;
  std::string frontend_dist;
  // Packaging.
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  std::string rpm_release;
  // Plugin identifier -> its settings.
  std::map<std::string, json::Value> plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  int width = 0, height = 0;
  std::span<const uint8_t> rgba;  // row by row, 8-bit RGBA
};

struct Context {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;
  PageAssets assets;
  IpcAuthority authority;
};

struct BuildSettings {
  std::string version;         // the project's version in CMakeLists.txt
  std::string dev_url;         // "http://localhost:5810/"
  std::string updater_endpoint;
  std::string updater_pubkey;  // base64 of the minisign public-key file
};
// The settings this build was compiled with.
BuildSettings compiled_build_settings();

// Builds the context. Fails only when the version or the development address does not
// parse ("invalid version `{}`", "invalid dev url `{}`").
Result<Context> generated_context(PageAssets assets, const BuildSettings& settings = compiled_build_settings());

// The kind named by a package-type marker's last three characters, if any.
std::optional<PackageKind> package_kind_of(std::string_view marker);
// The marker of this executable (27 bytes the packaging step overwrites in place).
std::string package_marker();
std::optional<PackageKind> bundle_type();
// The running AppImage's own file: $APPIMAGE, set by the image's runtime, when the marker
// names an AppImage and the variable holds an absolute path. The executable itself then
// lies in the image's temporary mount, gone once the program ends.
std::optional<std::string> running_appimage();

}  // namespace vm::shell
