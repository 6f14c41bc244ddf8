// The page scheme's table: the shell's Brotli-compressed copy of the front-end with the
// script hashes the build computed.
#include <string>
#include <vector>

#include "core/shell_assets.h"
#include "main/app_main.h"

namespace vm {

shell::PageAssets shell_page_assets() {
  // Static: the table refers to the generated data for the whole run.
  static const auto* files = [] {
    auto* out = new std::vector<shell::PageFile>();
    for (const ShellAsset& a : shell_assets()) out->push_back({a.path, a.mime, a.brotli, true});
    return out;
  }();
  std::vector<shell::CspHash> scripts;
  for (std::string_view h : shell_script_hashes()) scripts.push_back({shell::CspHash::Kind::Script, std::string(h)});
  std::map<std::string, std::vector<shell::CspHash>, std::less<>> pages;
  for (const char* page : {"/index.html", "/mobile.html"}) {
    std::optional<std::span<const std::string_view>> own = shell_page_script_hashes(page);
    if (!own) continue;
    std::vector<shell::CspHash>& list = pages[page];
    for (std::string_view h : *own) list.push_back({shell::CspHash::Kind::Script, std::string(h)});
  }
  return shell::PageAssets(*files, std::move(scripts), std::move(pages));
}

}  // namespace vm
