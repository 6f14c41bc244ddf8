// plugin:deep-link: the links this start was given.
#include "shell/plugin_call.h"

namespace vm::shell {
namespace {

// The plugin must be registered, or the call is answered as unsupported. With no links the page
// gets JSON null, not an empty array, so page code has to test for null.
void deep_link_get_current(const Call& c) {
  if (!c.impl.has_plugin("deep-link")) return c.unsupported();
  std::vector<std::string> links = c.impl.self->current_deep_links();
  c.ok(links.empty() ? "null" : strings_json(links));
}

constexpr PluginCommand kDeepLinkCommands[] = {
    {"get_current", deep_link_get_current},
};

}  // namespace

std::span<const PluginCommand> deep_link_plugin_commands() { return kDeepLinkCommands; }

}  // namespace vm::shell
