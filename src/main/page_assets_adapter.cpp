// The page scheme reads the LAN server's copy of the front-end until the shell's own
// compressed copy is built: the same files, stored plain, with the script hashes taken
// from their build-time digests.
#include <string>
#include <vector>

#include "core/embedded_assets.h"
#include "main/app_main.h"

namespace vm {

shell::PageAssets shell_page_assets() {
  // Static: the table refers to these texts for the whole run.
  static const auto* files = [] {
    auto* paths = new std::vector<std::string>();
    auto* out = new std::vector<shell::PageFile>();
    for (const EmbeddedAsset& a : embedded_assets()) {
      std::string p(1, '/');
      p.append(a.path);
      paths->push_back(std::move(p));
    }
    size_t i = 0;
    for (const EmbeddedAsset& a : embedded_assets()) out->push_back({(*paths)[i++], a.mime, a.bytes, false});
    return out;
  }();
  std::vector<shell::CspHash> scripts;
  for (const EmbeddedAsset& a : embedded_assets()) {
    if (a.path.size() < 3 || a.path.substr(a.path.size() - 3) != ".js" || !a.sha256) continue;
    scripts.push_back({shell::CspHash::Kind::Script,
                       shell::sha256_source(std::string_view(reinterpret_cast<const char*>(a.sha256), 32))});
  }
  std::map<std::string, std::vector<shell::CspHash>, std::less<>> pages{{"/index.html", {}}, {"/mobile.html", {}}};
  return shell::PageAssets(*files, std::move(scripts), std::move(pages));
}

}  // namespace vm
