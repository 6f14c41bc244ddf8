// The parts of a file's name, by one rule for every caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vm {

// The text after the last "." of the path's last component (after its last "/"), as the
// bytes stand; "" for a name ending in ".". None for a name without a ".", for a dot-file
// whose only "." leads (".mkv" is a hidden file, not an extension), and for "." and "..".
std::optional<std::string_view> file_extension(std::string_view path);
// The same, ASCII lower-cased: what content types and containers are matched on.
std::optional<std::string> file_extension_lower(std::string_view path);
// The last component without "." and its extension; the whole component when it has none.
std::string_view file_stem(std::string_view path);

}  // namespace vm
