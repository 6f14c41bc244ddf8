// The four shared records, created once by the setup hook and kept for the whole run.
#pragma once

#include <memory>

#include "global_state/db.h"
#include "global_state/server_control.h"
#include "global_state/sse_bus.h"

namespace vm {

// Defined with the casting code (cast/hub.h).
class CastHub;
using CastHubHandle = std::shared_ptr<CastHub>;

struct AppState {
  DbHandle db;
  SseBus bus;
  ServerControlHandle control;
  CastHubHandle hub;
};

}  // namespace vm
