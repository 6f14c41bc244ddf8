// Native dialogs: message dialogs (one builder, also used by the update dialogs) and the
// folder picker.
#include <future>

#include "core/json_writer.h"
#include "core/text.h"
#include "shell/message_dialog.h"
#include "shell/shell_impl.h"

namespace vm::shell {

// `done` moves to the heap as the signal's data, and the response handler takes it back, so it is
// freed after its one call. Closing the window also arrives as a response, neither Yes nor Ok, and
// so counts as false.
void present_message(const MessageDialog& d, GtkWindow* parent, std::function<void(bool)> done) {
  GtkMessageType type = d.kind == MessageDialog::Kind::Error     ? GTK_MESSAGE_ERROR
                        : d.kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                 : GTK_MESSAGE_INFO;
  auto flags = parent ? static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT)
                      : static_cast<GtkDialogFlags>(0);
  // The text goes through "%s" so that a percent sign in the message isn't read as a format.
  GtkWidget* dlg = gtk_message_dialog_new(parent, flags, type,
                                          d.buttons == MessageDialog::Buttons::YesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
                                          "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
  using Done = std::function<void(bool)>;
  g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
                     std::unique_ptr<Done> fn(static_cast<Done*>(p));
                     // The dialog goes before the callback runs, so the callback can open another
                     // one without this one still on screen.
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     (*fn)(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
                   }),
                   new Done(std::move(done)));
  gtk_widget_show_all(dlg);
}

// Callable from any thread, and returns once the dialog is up, not once it is answered. `done`
// sits behind a shared pointer because both the main-thread closure and the failure path below
// need it.
void Shell::show_message(const MessageDialog& d, std::function<void(bool)> done) {
  auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
  Status s = impl_->on_main([this, d, answer]() -> Status {
    GtkWindow* parent = nullptr;
    // The main window is the parent only while it is visible. Otherwise the dialog stands alone
    // and isn't modal.
    if (WindowRec* w = impl_->find_window(kMainWindowLabel); w && gtk_widget_get_visible(w->window)) parent = GTK_WINDOW(w->window);
    present_message(d, parent, std::move(*answer));
    return {};
  });
  if (!s.ok()) (*answer)(false);
}

// Waits for the user's answer on a worker thread. On the main thread it returns false at once and
// shows nothing, since waiting there would stop the loop that has to deliver the response.
bool Shell::ask_blocking(const MessageDialog& d) {
  if (on_main_thread()) return false;
  // Shared with the callback because the wait can end before the dialog is answered, and a late
  // answer still needs a live promise.
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> fut = answer->get_future();
  show_message(d, [answer](bool yes) { answer->set_value(yes); });
  // Waiting in 100 ms slices lets a stopped loop be noticed. The question then counts as answered
  // with false.
  while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (!impl_->loop_alive) return false;
  return fut.get();
}

// `done` receives JSON text: "null" for a cancelled or empty choice, a quoted path for a single
// pick, an array when `pick.multiple` is set. One folder /a chosen in multiple mode therefore
// gives ["/a"], not "/a".
void Shell::pick_folder(const std::string& parent_window, const FolderPick& pick, std::function<void(std::string)> done) {
  using Done = std::function<void(std::string)>;
  auto* cb = new Done(std::move(done));
  Status s = impl_->on_main([this, parent_window, pick, cb]() -> Status {
    GtkWindow* parent = nullptr;
    if (WindowRec* w = impl_->find_window(parent_window)) parent = GTK_WINDOW(w->window);
    GtkFileChooserAction action = pick.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dlg = gtk_file_chooser_dialog_new(pick.title.empty() ? nullptr : pick.title.c_str(), parent, action,
                                                 "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), pick.multiple ? TRUE : FALSE);
    if (!pick.default_path.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), pick.default_path.c_str());
    // The handler's one data pointer already carries the callback, so the flag travels on the
    // dialog itself.
    g_object_set_data(G_OBJECT(dlg), "vm-multiple", GINT_TO_POINTER(pick.multiple ? 1 : 0));
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
                       std::unique_ptr<Done> fn(static_cast<Done*>(p));
                       bool multiple = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dialog), "vm-multiple")) != 0;
                       std::vector<std::string> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         for (GSList* it = files; it; it = it->next) {
                           // File names are bytes and need not be UTF-8, but the JSON built below
                           // must be. Each name is freed here and the list nodes after the loop.
                           paths.push_back(lossy_utf8(static_cast<char*>(it->data)));
                           g_free(it->data);
                         }
                         g_slist_free(files);
                       }
                       // The chosen names and the flag must be read before this, as they come from
                       // the dialog.
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                       if (paths.empty()) return (*fn)("null");
                       if (!multiple) return (*fn)(json::quote(paths.front()));
                       json::Writer wr;
                       wr.begin_array();
                       for (const std::string& pth : paths) wr.value(pth);
                       wr.end_array();
                       (*fn)(wr.take());
                     }),
                     cb);
    gtk_widget_show_all(dlg);
    return {};
  });
  if (!s.ok()) {
    (*cb)("null");
    delete cb;
  }
}

}  // namespace vm::shell
