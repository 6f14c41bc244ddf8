// Semantic versions (SemVer 2.0.0): the one reader for the program's own version and
// for the versions an update manifest offers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vm {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without the "-"; empty: a release
  std::string build;  // without the "+"; no part of the order
  std::string text() const;
};

// "MAJOR.MINOR.PATCH[-pre][+build]": numbers without leading zeros; pre-release and
// build are dot-separated, non-empty identifiers of [0-9A-Za-z-], numeric pre-release
// identifiers without leading zeros. Fails with "invalid version `{text}`".
Result<SemVer> parse_semver(std::string_view text);

// Precedence: negative, zero or positive. Build metadata is ignored.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace vm
