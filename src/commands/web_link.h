// The only links the desktop hands to the system's opener: absolute http or https URLs
// with a host. Anything else (file:, javascript:, relative text, an option-like "-x")
// could make the opener run or read something local.
#pragma once

#include <string_view>

#include "core/result.h"

namespace vm::commands {

// Fails with "only absolute http and https links can be opened".
Status check_web_link(std::string_view url);

}  // namespace vm::commands
