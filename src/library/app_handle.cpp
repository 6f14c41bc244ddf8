/*
 * Forwards the shell's directory lookup, adding context to a failure.
 */
#include "library/app_handle.h"

namespace vm {

Result<std::filesystem::path> resolve_app_data_dir(AppHandle& app) {
  return app.app_data_dir().context("resolve app_data_dir");
}

}  // namespace vm
