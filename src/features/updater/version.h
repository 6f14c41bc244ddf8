// Semantic versions of the running program and of an update manifest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vm::updater {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // without the "-"; build metadata is dropped (it has no order)
};

// "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros; fails with
// "invalid version `{text}`".
Result<Version> parse_version(std::string_view text);

// Semantic-version precedence: negative, zero or positive.
int compare_versions(const Version& a, const Version& b);

}  // namespace vm::updater
