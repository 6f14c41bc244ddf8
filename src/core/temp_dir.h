// The shared temporary directory, where the HLS root and the tray's icon folders live.
#pragma once

#include <string>

namespace vm {

// TMPDIR when it is set and not empty, else "/tmp"; without trailing slashes ("/" stays).
std::string temp_dir();

}  // namespace vm
