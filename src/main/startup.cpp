/*
 * Process-level groundwork: standard descriptors that are closed get filled, SIGPIPE is ignored,
 * and a function can be run on a thread whose stack size the caller picks. The three functions
 * share no state.
 */
#include "main/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vm {

void ensure_standard_descriptors() {
  // Going upwards matters: with 0 and 2 closed, the first open gives 0 and the second gives 2.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = open("/dev/null", O_RDWR);
    // open() takes the lowest free number, which is this one; anything else is moved.
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

Status run_on_thread_with_stack(size_t stack_size, std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
  if (pthread_attr_setstacksize(&attr, stack_size) != 0) {
    pthread_attr_destroy(&attr);
    return fail("unable to create thread with 8MiB stack");
  }
  pthread_t thread;
  // pthread_create passes one pointer, so the function lives on the heap; the new thread deletes
  // it, or the failure branch below if no thread started.
  auto* task = new std::function<void()>(std::move(fn));
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete task;
    return fail("unable to create thread with 8MiB stack");
  }
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace vm
