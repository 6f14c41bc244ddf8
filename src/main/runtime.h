// The asynchronous runtime of the run: one io_context driven by a few threads (server,
// event streams, command tasks, timers) and one thread pool for blocking work (scan,
// probes, HLS starts). Made once in app_main and never destroyed: tasks may still hold
// it when the process ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace vm {

struct AppRuntime {
  boost::asio::any_io_executor runtime;
  boost::asio::any_io_executor blocking;
};

// Starts the threads that drive the io_context; blocking work goes to the process-wide
// blocking pool.
AppRuntime start_app_runtime(unsigned io_threads = 2);  // once per process

}  // namespace vm
