// The update check: ask the endpoint for a manifest, offer a newer version in a dialog,
// and on Yes download the package, check its minisign signature against the compiled-in
// key and install it for the running package kind. The signature's trusted comment names
// the version and the kind it was made for; both must match before anything is offered. The start-up task and the
// `check_update` command both run check_and_install_update on the async runtime.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/result.h"
#include "features/updater/dialog_port.h"
#include "features/updater/https_get.h"
#include "features/updater/install.h"

namespace vm::updater {

// The updater's settings, from the compiled-in configuration and the package marker.
struct UpdaterSettings {
  std::string endpoint;  // https address of the manifest
  std::string pubkey;    // base64 of the minisign .pub file
  std::string current_version;
  std::optional<PackageKind> kind;  // the executable's marker; none: no known kind
  std::string appimage_path;        // $APPIMAGE, for an AppImage
};

// Every check ends, with its dialog or its error, whatever the endpoint does: the
// manifest within 30 s; a package at 4 KiB/s at the least, over any 30 s and on average
// (a minute of slack, then what has arrived at that rate).
inline constexpr TimeLimits kManifestLimits{.floor_bytes = 1, .floor_window = std::chrono::seconds(30),
                                            .total = std::chrono::seconds(30)};
inline constexpr TimeLimits kPackageLimits{.floor_bytes = 4096, .floor_window = std::chrono::seconds(30),
                                           .size_rate = 4096, .size_slack = std::chrono::seconds(60)};

struct Updater {
  UpdaterSettings settings;
  std::shared_ptr<DialogPort> dialogs;
  // Downloads and installs run here; null: the process's blocking pool.
  boost::asio::thread_pool* pool = nullptr;
  HttpOptions http;
  TimeLimits manifest_limits = kManifestLimits;
  TimeLimits package_limits = kPackageLimits;
  std::string privilege_tool = "pkexec";
};
using UpdaterHandle = std::shared_ptr<const Updater>;

inline constexpr std::string_view kUpdateTitle = "Velmarin Update";
inline constexpr std::string_view kInstalledTitle = "Velmarin Update Installed";
inline constexpr std::string_view kUpToDateText = "Velmarin is up to date.";

// The offer: "Velmarin {version} is now available. You have {current}.\n\nWould you like
// to install it now?", then "\n\nRelease Notes:\n" and the notes trimmed of white space
// when anything is left of them.
std::string offer_text(std::string_view version, std::string_view current, const std::optional<std::string>& notes);
std::string installed_text(std::string_view version);

// True when an update was offered (installed or declined), false when there was none.
// The error's chain holds the failing step's messages, outermost first.
boost::asio::awaitable<Result<bool>> check_and_install_update(UpdaterHandle updater);

// The start-up check: runs the flow once and writes "updater failed: {chain}" to
// `write_line` (standard error by default) when it fails; nothing otherwise.
boost::asio::awaitable<void> updater_task(UpdaterHandle updater,
                                          std::function<void(const std::string&)> write_line = nullptr);

}  // namespace vm::updater
