// The front-end files carried inside the program, generated at build time from the
// built front-end (sorted by path in byte order). Defined by the velmarin_embedded_assets
// target.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vm {

struct EmbeddedAsset {
  std::string_view path;  // relative to the front-end root, "/" separators, no leading "/"
  std::optional<uint64_t> modified;  // Unix seconds (the fixed build time)
  std::optional<uint64_t> created;
  std::string_view mime;
  const unsigned char* sha256;  // 32 bytes
  std::string_view bytes;
};

// Sorted by path in byte order.
std::span<const EmbeddedAsset> embedded_assets();
// Exact, case-sensitive match; a backslash in `path` counts as "/". The empty path, a
// folder ("assets/") and a path with a leading "/" find nothing.
const EmbeddedAsset* lookup_embedded_asset(std::string_view path);

}  // namespace vm
