/*
 * Reads TMPDIR anew on each call, so nothing is cached between calls.
 */
#include "core/temp_dir.h"

#include <cstdlib>

#include "core/text.h"

namespace vm {

std::string temp_dir() {
  const char* env = std::getenv("TMPDIR");
  return std::string(trim_trailing_slashes(env && *env ? env : "/tmp"));
}

}  // namespace vm
