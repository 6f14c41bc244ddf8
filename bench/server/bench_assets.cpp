// The phone page the benchmark serves: a page of a realistic size (the built page with
// its links to the scripts and style sheets is about this big).
#include <array>
#include <string>

#include "core/embedded_assets.h"

namespace vm {

namespace {

const std::string& page() {
  static const std::string p = [] {
    std::string s = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Velmarin</title>";
    while (s.size() < 1200) s += "<link rel=\"modulepreload\" href=\"/assets/shared-0123abcd.js\">";
    return s + "</head><body><div id=\"root\"></div></body></html>";
  }();
  return p;
}

const unsigned char kNoHash[32] = {};

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() {
  static const std::array<EmbeddedAsset, 1> table = {{{"mobile.html", 0, 0, "text/html", kNoHash, page()}}};
  return table;
}

const EmbeddedAsset* lookup_embedded_asset(std::string_view path) {
  for (const auto& a : embedded_assets())
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace vm
