// Polling a condition another thread or process makes true, with a deadline.
#pragma once

#include <chrono>
#include <thread>

namespace vm::test {

// True as soon as `done()` is; false if it is still false once `limit` has passed
// (it is asked one last time then, so a slow machine is not failed by the sleep).
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return static_cast<bool>(done());
}

}  // namespace vm::test
