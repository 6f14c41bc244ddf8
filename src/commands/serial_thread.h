// One thread that runs posted jobs one after another in posting order: the command path
// of the commands that answer at once, kept off the GTK thread because a playability
// probe can take seconds.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vm::commands {

class SerialThread {
 public:
  SerialThread();
  // Finishes the running job, drops the queued ones (their replies reject when dropped)
  // and joins.
  ~SerialThread();
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  // Never blocks on the jobs. An exception escaping a job is swallowed at this edge.
  void post(std::function<void()> job);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vm::commands
