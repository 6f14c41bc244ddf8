/*
 * Maps each package kind to a fixed lower-case name, with an empty text for values outside the
 * enumeration.
 */
#include "core/package_kind.h"

namespace vm {

std::string_view package_kind_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::Deb: return "deb";
    case PackageKind::Rpm: return "rpm";
    case PackageKind::AppImage: return "appimage";
    case PackageKind::Msi: return "msi";
    case PackageKind::Nsis: return "nsis";
  }
  return "";
}

}  // namespace vm
