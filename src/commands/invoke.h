// The desktop command dispatcher. `invoke_handler` matches the call's name exactly
// against the command names and hands the call on: the commands that answer at once
// to the one serial command thread (call order kept), the long ones to a new task on the
// runtime. Either way the answer arrives later on the call's reply, from that thread.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "commands/call.h"
#include "commands/context.h"

namespace vm::commands {

class SerialThread;

class Dispatcher {
 public:
  explicit Dispatcher(CommandContext ctx);
  // Joins the command thread; queued at-once calls are rejected as dropped. Running
  // tasks keep their own reference to the context.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when the name is a command; the reply is then answered exactly once. False
  // leaves the reply untouched (the shell rejects with "Command {} not found").
  bool invoke_handler(Call call);
  // invoke_handler, rejecting an unknown name with the not-found text itself.
  void invoke(Call call);

  // The command names in the order they are compared.
  static std::span<const std::string_view> names();

 private:
  std::shared_ptr<const CommandContext> ctx_;
  std::unique_ptr<SerialThread> serial_;
};

}  // namespace vm::commands
