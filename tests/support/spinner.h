// A thread that keeps one CPU busy until destroyed: the other work of a busy computer,
// for tests and benchmarks that measure on shared CPUs.
#pragma once

#include <sched.h>

#include <atomic>
#include <thread>

namespace vm::test {

class Spinner {
 public:
  explicit Spinner(int cpu)
      : thread_([this, cpu] {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpu, &one);
          ::sched_setaffinity(0, sizeof one, &one);
          while (!stop_.load(std::memory_order_relaxed)) {
          }
        }) {}
  ~Spinner() {
    stop_ = true;
    thread_.join();
  }
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vm::test
