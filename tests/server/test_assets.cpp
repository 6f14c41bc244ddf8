// A small embedded table for the tests, linked in place of the front-end build's.
#include "core/embedded_assets.h"

#include <algorithm>
#include <array>

namespace vm {

namespace {

const unsigned char kNoHash[32] = {};
// Sorted by path in byte order, like the generated table.
const std::array<EmbeddedAsset, 4> kAssets = {{
    {"assets/app-1a2b.js", 0, 0, "text/javascript", kNoHash, "console.log('app')"},
    {"favicon.svg", 0, 0, "image/svg+xml", kNoHash, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
    {"index.html", 0, 0, "text/html", kNoHash, "<!doctype html><title>desktop</title>"},
    {"mobile.html", 0, 0, "text/html", kNoHash, "<!doctype html><title>phone</title>"},
}};

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }

const EmbeddedAsset* lookup_embedded_asset(std::string_view path) {
  for (const auto& a : kAssets)
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace vm
