// Whether a path names a title's own file in the catalog: the file routes serve those
// even when they lie outside every place's canonical folder (a title found through a link
// to a folder on another disk).
#pragma once

#include <string_view>

#include "core/result.h"
#include "global_state/db.h"

namespace vm {

// True when `path` is, as text, the listed path of a movie (its place's path followed by
// its relative_path) or of an episode of a series (episode_file's form). A path with a
// "." or ".." component is never one.
Result<bool> is_listed_file(db::Connection& c, std::string_view path);

}  // namespace vm
