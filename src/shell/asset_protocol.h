// The asset protocol: local files for the pages, limited to one scope (the cover images
// below "$APPDATA/cover"). A file is served only when its canonical path lies inside the
// canonical scope root, it is a regular file, and its type is an image.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vm::shell {

inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetScopePattern = "$APPDATA/cover/**";
// Largest file the protocol reads into memory.
inline constexpr size_t kMaxAssetFile = 32u << 20;

// "$APPDATA/cover/**" with "$APPDATA" replaced: the directory whose whole subtree is in scope.
std::string scope_root(std::string_view pattern, std::string_view app_data_dir);

// Decodes a URL path's %XX escapes; fails on a bad escape or a decoded NUL, which no
// file name holds.
std::optional<std::string> decode_url_path(std::string_view s);

// "asset://localhost/{path}", every byte of the path outside A-Z a-z 0-9 - _ . ~ encoded
// (so "/" becomes %2F, as the page does): the URL a page uses for a local file.
std::string asset_url(std::string_view path);
// The file path of an asset URL's path part (after "asset://localhost").
std::optional<std::string> asset_path_from_url_path(std::string_view url_path);

struct AssetFile {
  std::string mime;
  std::string bytes;
};

enum class AssetRefusal { Forbidden, NotFound };
struct AssetError {
  AssetRefusal kind;
  std::string message;
};

// The canonical path and type of `path` when it is an image file in the scope rooted at `root`.
struct ScopedAsset {
  std::string path;
  std::string mime;
};
Result<ScopedAsset, AssetError> resolve_scoped_asset(std::string_view root, std::string_view path);

// Serves `path` when it lies in the scope rooted at `root`.
Result<AssetFile, AssetError> read_scoped_asset(std::string_view root, std::string_view path);

}  // namespace vm::shell
