// Tile-sized renditions of the cover images: the wall shows a 2:3 frame of about 160 by 240
// pixels, and decoding the 1280 by 720 cover for each tile made scrolling slow. The asset
// route makes a small copy once, in the app's cache directory, and serves that.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vm::shell {

// The rendition's size: a centre crop to 2:3 (what the tile's "object-fit: cover" shows),
// as tall as a tile on a screen of scale 2. Smaller sources are only cropped.
inline constexpr int kTileHeight = 480;

// The query of an asset URL that asks for the rendition ("asset://localhost/{path}?tile").
inline constexpr std::string_view kTileQuery = "tile";

// The cache file of the rendition of `source` (a canonical path): named after the path, the
// source's size and its modification time, so that a replaced cover gets a new rendition.
std::string tile_cache_path(std::string_view cache_dir, std::string_view source, uint64_t size, int64_t mtime_ns);

// Writes the rendition of the image `source` to `out` (through a temporary file renamed into
// place, so that a reader never sees half a file). Fails when the image cannot be read or
// the rendition cannot be written.
Status make_cover_tile(const std::string& source, const std::string& out);

// The rendition's bytes for the image `source`, made first when the cache holds none.
Result<std::string> cover_tile(const std::string& cache_dir, const std::string& source);

}  // namespace vm::shell
