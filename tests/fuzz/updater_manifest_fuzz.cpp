// The update manifest and the minisign files it carries come from the network: the
// manifest reader, the signature file reader, the key reader and the version token check
// must refuse every malformed input without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/semver.h"
#include "features/updater/manifest.h"
#include "features/updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace vm::updater;
  (void)parse_manifest(in);
  (void)parse_public_key(in);
  auto sig = parse_signature(in);
  if (sig.ok()) (void)check_signed_package(*sig, "0.3.0", "appimage");
  auto decoded = base64_decode(in);
  if (decoded.ok()) (void)parse_signature(*decoded);
  (void)vm::parse_semver(in);
  return 0;
}
