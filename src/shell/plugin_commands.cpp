// The shell's own page commands ("plugin:{plugin}|{command}") behind the authority: the
// events, the folder picker, the current deep link, and the app, path, window and
// webview queries, each plugin in a file of its own (plugin_call.h). A granted command
// that means nothing here answers "not supported".
#include <map>
#include <utility>

#include "shell/plugin_call.h"

namespace vm::shell {
namespace {

struct CommandKey {
  std::string_view plugin;
  std::string_view command;
  auto operator<=>(const CommandKey&) const = default;
};

// Every command this shell answers, by plugin.
const std::map<CommandKey, Handler>& command_table() {
  static const std::map<CommandKey, Handler> table = [] {
    std::map<CommandKey, Handler> t;
    const std::pair<std::string_view, std::span<const PluginCommand>> plugins[] = {
        {"event", event_plugin_commands()},
        {"dialog", dialog_plugin_commands()},
        {"deep-link", deep_link_plugin_commands()},
        {"app", app_plugin_commands()},
        {"path", path_plugin_commands()},
        {"window", window_plugin_commands()},
        {"webview", webview_plugin_commands()},
    };
    for (const auto& [plugin, commands] : plugins)
      for (const PluginCommand& c : commands) t.emplace(CommandKey{plugin, c.command}, c.handler);
    return t;
  }();
  return table;
}

}  // namespace

void Shell::Impl::plugin_command(WindowRec& caller, const std::string& key, const json::Value& args,
                                 PluginReply reply) {
  // "plugin:{plugin}|{command}"
  std::string_view rest = std::string_view(key).substr(std::string_view("plugin:").size());
  const size_t bar = rest.find('|');
  CommandKey k{rest.substr(0, bar), bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1)};
  Call call{*this, caller, key, args, reply};
  auto it = command_table().find(k);
  if (it == command_table().end()) return call.unsupported();
  it->second(call);
}

}  // namespace vm::shell
