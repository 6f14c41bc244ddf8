#include "main/update_dialogs.h"

#include <gtk/gtk.h>

#include "core/json_read.h"
#include "shell/context.h"

namespace vm {
namespace {

struct PendingDialog {
  updater::DialogMessage message;
  std::function<void(bool)> answered;
};

void on_response(GtkDialog* dialog, gint response, gpointer p) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(p));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  pending->answered(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
}

gboolean present(gpointer p) {
  auto* pending = static_cast<PendingDialog*>(p);
  const updater::DialogMessage& m = pending->message;
  GtkWidget* dlg = gtk_message_dialog_new(
      nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO,
      m.buttons == updater::DialogMessage::Buttons::YesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", m.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), m.title.c_str());
  g_signal_connect(dlg, "response", G_CALLBACK(on_response), pending);
  gtk_widget_show_all(dlg);
  return G_SOURCE_REMOVE;
}

}  // namespace

void ShellDialogPort::show(updater::DialogMessage message, std::function<void(bool)> answered) {
  auto* pending = new PendingDialog{std::move(message), std::move(answered)};
  // An idle source, not g_main_context_invoke: that runs the function on the calling
  // thread whenever it can take the context, and GTK must only run on the main thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, present, pending, nullptr);
}

std::shared_ptr<const updater::Updater> make_updater(shell::Shell& app) {
  auto u = std::make_shared<updater::Updater>();
  const shell::Context& ctx = app.context();
  if (auto it = ctx.config.plugins.find("updater"); it != ctx.config.plugins.end()) {
    const json::Value* endpoints = json::member(it->second, "endpoints");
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
