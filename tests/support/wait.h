// Polling a condition another thread or process makes true, with a deadline.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>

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

// True when a thread of this process sleeps in the kernel on the futex word at `word`
// (a std::mutex's address: glibc's lock word comes first). Shows that a lock is being
// waited for, not just held: a sleep can only hope the other thread got that far.
inline bool some_thread_waits_on(const void* word) {
  // /proc/<tid>/syscall reads "<number> 0x<first argument> ..." while a thread blocks.
  char want[48];
  char* p = std::to_chars(want, want + 20, static_cast<long>(SYS_futex)).ptr;
  *p++ = ' ';
  *p++ = '0';
  *p++ = 'x';
  p = std::to_chars(p, want + sizeof want - 2, reinterpret_cast<std::uintptr_t>(word), 16).ptr;
  *p++ = ' ';
  const std::string prefix(want, p);
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;
  bool found = false;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/syscall";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) continue;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (read && std::string_view(line).starts_with(prefix)) {
      found = true;
      break;
    }
  }
  ::closedir(tasks);
  return found;
}

}  // namespace vm::test
