// plugin:dialog: the folder picker (message dialogs are the program's, not the page's).
#include "shell/plugin_call.h"

namespace vm::shell {
namespace {

// Options are all optional: a missing member or one of the wrong type is skipped, and the default
// in FolderPick stands.
void dialog_open(const Call& c) {
  if (!c.impl.has_plugin("dialog")) return c.unsupported();
  const json::Value* o = json::member(c.args, "options");
  FolderPick pick;
  if (o && o->is_object()) {
    if (auto* v = json::member(*o, "title"); v && v->is_string()) pick.title = v->get<std::string>();
    if (auto* v = json::member(*o, "directory"); v && v->is_boolean()) pick.directory = v->get<bool>();
    if (auto* v = json::member(*o, "multiple"); v && v->is_boolean()) pick.multiple = v->get<bool>();
    if (auto* v = json::member(*o, "defaultPath"); v && v->is_string()) pick.default_path = v->get<std::string>();
  }
  // The reply is copied into the callback because `c` is only borrowed for this call. The result
  // is already JSON (null, a path or an array), so it is passed on without quoting, and a pick
  // without a choice still resolves the promise.
  c.impl.self->pick_folder(c.caller.label, pick, [reply = c.reply](std::string result) { reply(true, std::move(result)); });
}

constexpr PluginCommand kDialogCommands[] = {
    {"open", dialog_open},
};

}  // namespace

std::span<const PluginCommand> dialog_plugin_commands() { return kDialogCommands; }

}  // namespace vm::shell
