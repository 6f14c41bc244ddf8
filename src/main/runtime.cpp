#include "main/runtime.h"

#include "global_state/blocking_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <exception>
#include <thread>

namespace vm {

// Leaked on purpose: detached tasks and threads use them until the process ends. Globals with
// external linkage keep them reachable for the leak checker (an optimiser drops stores to an
// unread static).
boost::asio::io_context* g_runtime_io = nullptr;
boost::asio::executor_work_guard<boost::asio::io_context::executor_type>* g_runtime_guard = nullptr;

AppRuntime start_app_runtime(unsigned io_threads) {
  namespace asio = boost::asio;
  auto* io = new asio::io_context(static_cast<int>(io_threads));
  g_runtime_io = io;
  // Without work the io threads would return at once; the guard stays for the run.
  g_runtime_guard = new asio::executor_work_guard<asio::io_context::executor_type>(io->get_executor());
  for (unsigned i = 0; i < io_threads; ++i)
    std::thread([io] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "runtime task failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "runtime task failed\n");
        }
      }
    }).detach();
  // One blocking pool for the whole process: the LAN routes use it directly.
  return {io->get_executor(), blocking_pool().get_executor()};
}

}  // namespace vm
