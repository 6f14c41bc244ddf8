// The program itself, which also prints one line once its LAN server serves:
// {"port":…,"control":"…"}, so that a test can reach the routes behind the
// control capability, which the program shows only in its window.
#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main/app_main.h"
#include "main/startup.h"

namespace {

// On the main loop, where the setup hook wrote the services.
gboolean report_when_serving(gpointer) {
  vm::AppServices& services = vm::app_services();
  if (!services.state) return G_SOURCE_CONTINUE;
  std::optional<vm::RunningServer> running = services.state->control->running();
  if (!running) return G_SOURCE_CONTINUE;
  std::printf("{\"port\":%u,\"control\":\"%s\"}\n", static_cast<unsigned>(running->port),
              running->capabilities.control_capability.c_str());
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  vm::ensure_standard_descriptors();
  vm::ignore_sigpipe();
  g_timeout_add(50, report_when_serving, nullptr);
  vm::app_main(std::vector<std::string>(argv, argv + argc));
}
