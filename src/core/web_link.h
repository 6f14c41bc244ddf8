// Links the desktop hands to the system's opener, checked by one parser. Anything else
// (file:, javascript:, relative text, an option-like "-x") could make the opener run or
// read something local.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vm {

enum class LinkUse {
  Website,  // the open_website command: absolute http and https links with a host
  Opener,   // the shell's opener: what its permission patterns allow (http, https, mailto, tel)
};

// The link as it is handed on: bytes outside ASCII (a link typed with non-ASCII
// characters) percent-encoded, everything else unchanged. Fails with "only absolute
// http and https links can be opened" (Website) or "not a web link" (Opener).
Result<std::string> parse_web_link(std::string_view text, LinkUse use);

}  // namespace vm
