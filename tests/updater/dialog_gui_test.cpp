// The update dialogs in real GTK under a private X server: shown on the main loop by a
// flow awaiting on a runtime thread, answered like a user would, the answer resuming it.
#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "gui_session.h"
#include "main/update_dialogs.h"

namespace vm {
namespace {

using updater::DialogMessage;

// Only visible message dialogs count. The list belongs to the caller and is freed here, but the
// widgets in it are not owned, so the result is valid only while GTK keeps the dialog.
GtkWidget* find_dialog(const char* title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    GtkWidget* w = GTK_WIDGET(it->data);
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(w)), title) == 0)
      found = w;
  }
  g_list_free(all);
  return found;
}

struct DialogCase {
  const char* title;
  DialogMessage::Buttons buttons;
  GtkResponseType response;
  bool answer;
};

// Closing the window (DELETE_EVENT) has to count as No, so that nothing is installed without a
// clear Yes.
constexpr DialogCase kCases[] = {
    {"Velmarin Update", DialogMessage::Buttons::YesNo, GTK_RESPONSE_YES, true},
    {"Velmarin Update", DialogMessage::Buttons::YesNo, GTK_RESPONSE_NO, false},
    {"Velmarin Update", DialogMessage::Buttons::YesNo, GTK_RESPONSE_DELETE_EVENT, false},
    {"Velmarin Update Installed", DialogMessage::Buttons::Ok, GTK_RESPONSE_OK, true},
};

TEST(UpdateDialogs, ShownOnTheMainLoopAndAnsweredThroughTheRuntime) {
  VM_REQUIRE_GUI();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  boost::asio::io_context io;
  // Keeps io.run() from returning while no flow is pending, before the first case and between
  // cases.
  auto work = boost::asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  auto port = std::make_shared<ShellDialogPort>();
  for (const DialogCase& c : kCases) {
    SCOPED_TRACE(std::string(c.title) + " " + std::to_string(c.response));
    std::string text = "Velmarin 0.3.0 is now available. You have 0.2.1.\n\nWould you like to install it now?";
    auto ask = [port, c, text]() -> boost::asio::awaitable<int> {
      // Named, not a temporary in the coroutine body: g++ 12 destroys those twice.
      DialogMessage m{.title = c.title, .text = text, .buttons = c.buttons};
      auto op = updater::ask(port, std::move(m));
      co_return co_await std::move(op) ? 1 : 0;
    };
    std::future<int> answer = boost::asio::co_spawn(io, std::move(ask), boost::asio::use_future);
    GtkWidget* dlg = nullptr;
    // The dialog lives on this thread's GTK loop, so the waits pump that loop; a blocking get() on
    // the future would keep the dialog from ever being shown or answered.
    ASSERT_TRUE(vm::test::pump_until([&] { return (dlg = find_dialog(c.title)) != nullptr; }));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dlg)), nullptr);
    gchar* shown = nullptr;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    // g_object_get hands out a copy of the text, which is why it is freed below.
    g_object_get(dlg, "text", &shown, "message-type", &type, NULL);
    EXPECT_STREQ(shown, text.c_str());
    g_free(shown);
    EXPECT_EQ(type, GTK_MESSAGE_INFO);
    // The buttons: Yes and No, or Ok alone.
    bool has_yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(dlg), GTK_RESPONSE_YES) != nullptr;
    bool has_ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK) != nullptr;
    EXPECT_EQ(has_yes, c.buttons == DialogMessage::Buttons::YesNo);
    EXPECT_EQ(has_ok, c.buttons == DialogMessage::Buttons::Ok);
    // A zero wait only polls: the flow must still be suspended before the response is sent.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gtk_dialog_response(GTK_DIALOG(dlg), c.response);
    ASSERT_TRUE(vm::test::pump_until([&] { return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), c.answer ? 1 : 0);
    // The dialog must be gone before the next case, which may use the same title; find_dialog
    // could otherwise return the old one.
    EXPECT_TRUE(vm::test::pump_until([&] { return find_dialog(c.title) == nullptr; }));
  }
  // The guard goes first: while it holds, run() does not return and join() would wait forever.
  work.reset();
  runtime.join();
}

}  // namespace
}  // namespace vm
