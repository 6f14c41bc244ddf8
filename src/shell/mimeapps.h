// The user's mimeapps list, where a desktop looks up the default handler of a type.
#pragma once

#include <string>
#include <string_view>

namespace vm::shell {

// `text` (a mimeapps list, possibly empty) with `mime`'s default set to `desktop_id` in
// [Default Applications] and `desktop_id` first in [Added Associations]; other lines kept.
std::string update_mimeapps(std::string_view text, std::string_view mime, std::string_view desktop_id);

// "$XDG_CONFIG_HOME/mimeapps.list" (XDG default under HOME).
std::string mimeapps_path();

}  // namespace vm::shell
