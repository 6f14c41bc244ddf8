/*
 * Feeds one worker thread from a mutex-guarded queue; a job runs with the lock released, so
 * posting does not wait for it.
 */
#include "commands/serial_thread.h"

#include <cstdio>
#include <exception>

namespace vm::commands {

// thread_ is declared last, so the mutex, queue and flag that run() reads exist before the thread
// starts.
SerialThread::SerialThread() : thread_([this] { run(); }) {}

// Must not be reached from a job, since a thread cannot join itself.
SerialThread::~SerialThread() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  thread_.join();
  dropped.clear();  // outside the lock: dropping a job may answer its call
}

void SerialThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void SerialThread::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Stopping wins over queued jobs, which the destructor has already taken out.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "command thread: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "command thread: unknown exception\n");
    }
  }
}

}  // namespace vm::commands
