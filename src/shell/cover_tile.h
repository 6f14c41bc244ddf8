// Tile-sized renditions of the cover images: the wall shows a 2:3 frame of about 160 by 240
// pixels, and decoding the 1280 by 720 cover for each tile made scrolling slow. The asset
// route makes a small copy once, in the app's cache directory, and serves that. The cache
// is trimmed once a run (renditions whose cover is gone or was rewritten, then the oldest
// past a size cap); a rendition that cannot be kept (a full disk) is answered anyway.
#pragma once

#include <cstdint>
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

// What the cache may hold: about ten thousand titles' renditions.
inline constexpr uint64_t kTileCacheCap = 256ull * 1024 * 1024;

// The JPEG rendition of the image `source`, made in memory. Fails when the image cannot
// be read.
Result<std::string> render_cover_tile(const std::string& source);

// Writes the rendition of the image `source` to `out` (through a temporary file renamed into
// place, so that a reader never sees half a file). Fails when the image cannot be read or
// the rendition cannot be written.
Status make_cover_tile(const std::string& source, const std::string& out);

// The rendition's bytes for the image `source`, made first when the cache holds none; when
// it cannot be written to the cache it is answered from memory. The first call of a run
// first runs trim_tile_cache of `cache_dir` for the folder holding `source` (the cover
// folder).
Result<std::string> cover_tile(const std::string& cache_dir, const std::string& source);

struct TileTrim {
  size_t kept = 0;
  size_t removed = 0;
};
// Removes from `cache_dir` every rendition that is not the current one of an image below
// `cover_dir` (its cover removed, or rewritten since), leftovers of interrupted writes,
// and then the oldest renditions until the rest holds at most `cap` bytes. A folder that
// cannot be read is left alone.
TileTrim trim_tile_cache(const std::string& cache_dir, const std::string& cover_dir, uint64_t cap = kTileCacheCap);

}  // namespace vm::shell
