// The deep links' scheme handler: a hidden desktop entry that a desktop starts for a
// link of our schemes, in the user's applications folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vm::shell {

Result<std::string> scheme_handler_entry(std::string_view app_name, std::string_view exe,
                                         const std::vector<std::string>& schemes);
// "{identifier}.handler.desktop"
std::string scheme_handler_desktop_id(std::string_view identifier);
// "$XDG_DATA_HOME/applications" (XDG default under HOME).
std::string applications_dir();

}  // namespace vm::shell
