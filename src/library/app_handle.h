// The application as the library sees it: window events, the data directory and the
// shared state. The window shell implements it in main; tests use a recording fake,
// so nothing here needs GTK. Implementations are safe to call from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "global_state/db.h"
#include "global_state/sse_bus.h"

namespace vm {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Emits an application event by name with a JSON payload to every webview; the
  // shell's error when the emit fails.
  virtual Status emit(std::string_view event, std::string_view json_payload) = 0;
  // The shell's lookup of the application data directory.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual DbHandle db() const = 0;
  virtual SseBus bus() const = 0;
};

// Clonable across threads (the cover worker receives one as its trigger).
using AppHandlePtr = std::shared_ptr<AppHandle>;

// The data directory, failures wrapped in "resolve app_data_dir".
Result<std::filesystem::path> resolve_app_data_dir(AppHandle& app);

inline constexpr std::string_view kCoverDirName = "cover";
inline constexpr std::string_view kCatalogFileName = "library.db";

}  // namespace vm
