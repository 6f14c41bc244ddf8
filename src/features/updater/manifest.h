// The update manifest the endpoint serves (our format): a JSON object
//   {"version": "0.3.0", "notes": "…", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64-appimage": {"url": "https://…", "signature": "…"}, …}}
// `version` is a semantic version; `notes` and `pub_date` are optional texts; each
// platform entry names the package's https address and the base64 of its whole .minisig
// file. The platform keys are "linux-{arch}-appimage", "linux-{arch}-deb", "linux-{arch}-rpm".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/semver.h"

namespace vm::updater {

inline constexpr size_t kMaxManifestBytes = 1u << 20;

struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of the .minisig file
};

struct Manifest {
  std::string version;
  SemVer parsed_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry> platforms;
};

// Fails with "invalid update manifest: {why}". Unknown members are ignored.
Result<Manifest> parse_manifest(std::string_view body);

}  // namespace vm::updater
