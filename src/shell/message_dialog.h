// Native message dialogs: one builder for the shell's dialogs and the update dialogs.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace vm::shell {

struct MessageDialog {
  enum class Kind { Info, Warning, Error };
  enum class Buttons { Ok, YesNo };
  std::string title;
  std::string message;
  Kind kind = Kind::Info;
  Buttons buttons = Buttons::Ok;
};

// Shows `dialog`, modal for `parent` when there is one (null: a window of its own), and
// calls `done` once on the main thread with true for Yes or Ok, false for No or a closed
// dialog. Main thread only.
void present_message(const MessageDialog& dialog, GtkWindow* parent, std::function<void(bool)> done);

}  // namespace vm::shell
