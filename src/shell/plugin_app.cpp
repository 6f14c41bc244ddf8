// plugin:app: what the page may know of the program.
#include "core/json_writer.h"
#include "shell/plugin_call.h"

namespace vm::shell {
namespace {

// Call::ok passes its text on as finished JSON, so plain strings have to be quoted first.
void app_version(const Call& c) { c.ok(json::quote(c.impl.ctx.package.version.text())); }
void app_name(const Call& c) { c.ok(json::quote(c.impl.ctx.package.name)); }
void app_identifier(const Call& c) { c.ok(json::quote(c.impl.ctx.config.identifier)); }
// Reports the version from the configuration, whereas app_version reports the package's.
void app_shell_version(const Call& c) { c.ok(json::quote(c.impl.ctx.config.version)); }
void app_supports_multiple_windows(const Call& c) { c.ok("true"); }
void app_bundle_type(const Call& c) {
  std::optional<PackageKind> k = bundle_type();
  // Without a package kind the page receives a JSON null, not an error.
  c.ok(k ? json::quote(package_kind_name(*k)) : "null");
}

// Names use underscores, matching the part of the key after the bar.
constexpr PluginCommand kAppCommands[] = {
    {"version", app_version},
    {"name", app_name},
    {"identifier", app_identifier},
    {"shell_version", app_shell_version},
    {"supports_multiple_windows", app_supports_multiple_windows},
    {"bundle_type", app_bundle_type},
};

}  // namespace

std::span<const PluginCommand> app_plugin_commands() { return kAppCommands; }

}  // namespace vm::shell
