// The text the shell's desktop entries share: Exec lines and their quoting, string
// values, lines of an entry or list, and the XDG base directories they live under.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vm::shell {

// One Exec argument: quoted, with `"`, `` ` ``, `$` and `\` escaped, `%` doubled, and the
// backslashes escaped again for the entry's string value. Fails on a line break.
Result<std::string> exec_argument(std::string_view arg);
// The Exec value launching `exe` (an absolute path of valid UTF-8 without control
// characters) with `args`, then `tail` as it is (a field code such as "%u").
Result<std::string> exec_line(std::string_view exe, const std::vector<std::string>& args, std::string_view tail);
// `v` as a string value; fails on a line break.
Result<std::string> entry_value(std::string_view v);
// The lines of `text`, without their '\n'.
std::vector<std::string_view> entry_lines(std::string_view text);
// The absolute directory in `var`, else HOME joined with `fallback_below_home`.
std::string xdg_dir(const char* var, const char* fallback_below_home);

}  // namespace vm::shell
