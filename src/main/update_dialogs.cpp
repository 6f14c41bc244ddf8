/*
 * Assembles the updater from the shell's context and gives it a dialog port that shows its
 * messages through the main loop. make_updater fills a mutable object and hands it out as const,
 * so its settings are complete before anyone shares it.
 */
#include "main/update_dialogs.h"

#include "core/json_read.h"
#include "shell/context.h"
#include "shell/main_loop.h"
#include "shell/message_dialog.h"

namespace vm {

void ShellDialogPort::show(updater::DialogMessage message, std::function<void(bool)> answered) {
  shell::MessageDialog dialog{
      .title = std::move(message.title),
      .message = std::move(message.text),
      .kind = shell::MessageDialog::Kind::Info,
      .buttons = message.buttons == updater::DialogMessage::Buttons::YesNo ? shell::MessageDialog::Buttons::YesNo
                                                                           : shell::MessageDialog::Buttons::Ok,
  };
  // The closure owns the dialog and the callback, since show() has returned by the time it runs;
  // it is mutable so that the callback can be moved on.
  shell::post([dialog = std::move(dialog), answered = std::move(answered)]() mutable {
    shell::present_message(dialog, nullptr, std::move(answered));
  });
}

std::shared_ptr<const updater::Updater> make_updater(shell::Shell& app) {
  auto u = std::make_shared<updater::Updater>();
  const shell::Context& ctx = app.context();
  if (auto it = ctx.config.plugins.find("updater"); it != ctx.config.plugins.end()) {
    const json::Value* endpoints = json::member(it->second, "endpoints");
    // The first endpoint alone is used; a missing, empty or non-string value leaves the setting at
    // its default.
    if (endpoints && endpoints->is_array() && !endpoints->empty() && endpoints->front().is_string())
      u->settings.endpoint = endpoints->front().get<std::string>();
    if (const json::Value* key = json::member(it->second, "pubkey"); key && key->is_string())
      u->settings.pubkey = key->get<std::string>();
  }
  u->settings.current_version = ctx.package.version.text();
  u->settings.kind = shell::bundle_type();
  u->settings.appimage_path = shell::running_appimage().value_or("");
  u->dialogs = std::make_shared<ShellDialogPort>();
  return u;
}

}  // namespace vm
