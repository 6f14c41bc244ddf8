// The page's path queries (plugin:path|...): lexical operations on POSIX paths and the
// well-known directories.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::shell {

// Collapses ".", "..", repeated and trailing slashes; "" stays ".".
std::string normalize_path(std::string_view p);
// Joins left to right; an absolute part restarts the path; the result is normalized.
std::string join_paths(const std::vector<std::string>& parts);
// Like join, starting from `cwd`, so the result is absolute.
std::string resolve_paths(std::string_view cwd, const std::vector<std::string>& parts);
std::string dirname_of(std::string_view p);
// Extension without the dot; empty when there is none (".bashrc" has none).
std::string extname_of(std::string_view p);
// Last component; `ext` is removed from its end when it matches.
std::string basename_of(std::string_view p, std::string_view ext = {});

// The directory a page names ("appData", "home", "temp", "video", ...), or nothing for an
// unknown name. `app_id` completes the application's own directories.
std::optional<std::string> well_known_directory(std::string_view name, std::string_view app_id);

// The local paths of a drop's URI list; anything but a file: URI is left out.
std::vector<std::string> file_paths_from_uris(const std::vector<std::string>& uris);
// Of those paths, the existing directories (links followed): what a drop hands the page.
std::vector<std::string> dropped_folders(const std::vector<std::string>& paths);

}  // namespace vm::shell
