// The shell's own page commands ("plugin:{plugin}|{command}"), one file a plugin
// (plugin_{name}.cpp), each giving its rows to the one table that plugin_command reads.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"
#include "shell/shell_impl.h"

namespace vm::shell {

// One page command on its way: the shell, the calling window, the arguments and the answer.
struct Call {
  Shell::Impl& impl;
  WindowRec& caller;
  const std::string& key;
  const json::Value& args;
  const PluginReply& reply;

  void ok(std::string json) const { reply(true, std::move(json)); }
  void err(std::string_view message) const { reply(false, error_json(message)); }
  void unsupported() const { err(key + " is not supported by this shell"); }
  // The window a window or webview query names, defaulting to the caller.
  WindowRec* target() const {
    const json::Value* label = json::member(args, "label");
    if (label && label->is_string()) return impl.find_window(label->get<std::string>());
    return &caller;
  }
};

using Handler = void (*)(const Call&);

struct PluginCommand {
  std::string_view command;
  Handler handler;
};

// Each plugin's commands. A granted command that is missing from them means nothing in
// this shell (activity_name and scene_identifier among them) and answers "not supported".
std::span<const PluginCommand> event_plugin_commands();
std::span<const PluginCommand> dialog_plugin_commands();
std::span<const PluginCommand> deep_link_plugin_commands();
std::span<const PluginCommand> app_plugin_commands();
std::span<const PluginCommand> path_plugin_commands();
std::span<const PluginCommand> window_plugin_commands();
std::span<const PluginCommand> webview_plugin_commands();

// The text member `key` of the arguments; fails "missing required key {key}" or with
// the member's type error.
Result<std::string> string_arg(const json::Value& args, std::string_view key);

// Answers several plugins share: {"width","height"}, {"x","y"}, an array of texts.
std::string size_json(int w, int h);
std::string point_json(int x, int y);
std::string strings_json(const std::vector<std::string>& items);
inline std::string json_bool(bool b) { return b ? "true" : "false"; }

}  // namespace vm::shell
