// What the process start guarantees before the program's own code runs.
#pragma once

#include <functional>

#include "core/result.h"

namespace vm {

// Opens "/dev/null" on each of the descriptors 0, 1 and 2 that is closed.
void ensure_standard_descriptors();
// Writing to a peer that has closed its end gives EPIPE instead of ending the process.
void ignore_sigpipe();

inline constexpr size_t kContextStackSize = 8u << 20;
// Runs `fn` on a new thread with a stack of `stack_size` bytes and joins it. Fails with
// "unable to create thread with 8MiB stack" when the thread cannot be started.
Status run_on_thread_with_stack(size_t stack_size, std::function<void()> fn);

}  // namespace vm
