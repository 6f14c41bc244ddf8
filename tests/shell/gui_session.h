// A private X server (Xvfb) and D-Bus session bus for the window tests, started once per
// test process; DISPLAY and DBUS_SESSION_BUS_ADDRESS point at them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/result.h"

typedef struct _WebKitWebView WebKitWebView;

namespace vm::test {

// Nothing when the session runs; otherwise why it cannot (for the skip).
std::optional<std::string> gui_session_unavailable();
const std::string& gui_display();

// Iterates the default main context until `done` or the deadline.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The web view of the app's main window (titled "Velmarin"), or null; on the GTK main thread.
WebKitWebView* main_web_view();

}  // namespace vm::test

#define VM_REQUIRE_GUI()                                                             \
  do {                                                                               \
    if (auto vm_why_ = ::vm::test::gui_session_unavailable()) GTEST_SKIP() << *vm_why_; \
  } while (0)
