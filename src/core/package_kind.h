// The kinds of package the program ships as: the packaging step names one in the
// executable's marker (shell), and the updater replaces the Linux ones in place.
#pragma once

#include <string_view>

namespace vm {

enum class PackageKind { Deb, Rpm, AppImage, Msi, Nsis };

// "deb", "rpm", "appimage", "msi", "nsis": the kind the page is told, and the kind in
// update platform keys and in a signature's trusted comment.
std::string_view package_kind_name(PackageKind kind);

}  // namespace vm
