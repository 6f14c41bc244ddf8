// The update dialogs as the flow sees them. The shell shows them on its main loop and
// tests script the answers; the flow awaits an answer without holding any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vm::updater {

struct DialogMessage {
  enum class Buttons { Ok, YesNo };
  std::string title;
  std::string text;
  Buttons buttons = Buttons::Ok;
};

class DialogPort {
 public:
  virtual ~DialogPort() = default;
  // Shows an information dialog of its own (attached to no window) and returns at once;
  // `answered` runs once, on any thread, with true for Yes (or Ok).
  virtual void show(DialogMessage message, std::function<void(bool yes)> answered) = 0;
};

// Shows `message` and resumes the awaiting coroutine on its own executor with the
// answer: the wait is a pending completion, not a blocked thread.
boost::asio::awaitable<bool> ask(std::shared_ptr<DialogPort> port, DialogMessage message);

}  // namespace vm::updater
