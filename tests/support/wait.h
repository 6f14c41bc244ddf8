// Polling a condition another thread or process makes true, with a deadline.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <string_view>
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

// The step for conditions that take a program run or a bus call to look at (a window
// read from the X server, a tray menu over D-Bus): looked at less often.
inline constexpr std::chrono::milliseconds kSlowLookStep{100};

namespace detail {

// "<number> 0x<first argument> ..." while thread `tid` of this process blocks in a
// system call, "running" or nothing otherwise (/proc/<pid>/task/<tid>/syscall).
inline std::string current_syscall(const char* tid) {
  const std::string path = std::string("/proc/self/task/") + tid + "/syscall";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return {};
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  return read ? line : "";
}

inline std::string syscall_prefix(long number) {
  char text[24];
  char* end = std::to_chars(text, text + sizeof text - 1, number).ptr;
  *end++ = ' ';
  return std::string(text, end);
}

}  // namespace detail

// True when thread `tid` of this process sleeps in the kernel in system call `number`
// (SYS_futex: a lock or condition wait; SYS_epoll_wait: an event loop with nothing to
// do). Shows that the thread got as far as its wait, which a sleep can only hope for.
inline bool thread_blocks_in(pid_t tid, long number) {
  char id[24];
  *std::to_chars(id, id + sizeof id - 1, static_cast<long>(tid)).ptr = '\0';
  return std::string_view(detail::current_syscall(id)).starts_with(detail::syscall_prefix(number));
}

// True when the event loop that thread `tid` runs sleeps for want of work.
inline bool event_loop_idle(pid_t tid) {
#ifdef SYS_epoll_wait
  if (thread_blocks_in(tid, SYS_epoll_wait)) return true;
#endif
  return thread_blocks_in(tid, SYS_epoll_pwait);
}

// The threads of this process that sleep in the kernel on the futex word at `word` (a
// std::mutex's address: glibc's lock word comes first). Shows that a lock is being waited
// for, not just held.
inline size_t threads_waiting_on(const void* word) {
  std::string prefix = detail::syscall_prefix(SYS_futex) + "0x";
  char hex[24];
  prefix.append(hex, std::to_chars(hex, hex + sizeof hex, reinterpret_cast<std::uintptr_t>(word), 16).ptr);
  prefix += ' ';
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  size_t found = 0;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    if (std::string_view(detail::current_syscall(e->d_name)).starts_with(prefix)) ++found;
  }
  ::closedir(tasks);
  return found;
}

inline bool some_thread_waits_on(const void* word) { return threads_waiting_on(word) > 0; }

}  // namespace vm::test
