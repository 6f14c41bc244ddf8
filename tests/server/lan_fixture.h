// A LAN server on 127.0.0.1 and a free port, run with the real router on its own
// io_context, plus a few probe routes registered through the router's route groups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/lan_server.h"

namespace vm::test {

struct LanFixtureOptions {
  int threads = 2;
  std::chrono::steady_clock::duration sse_keep_alive = std::chrono::seconds(15);
  bool probe_routes = true;
  http::ConnectionOptions connection;
};

class LanFixture {
 public:
  explicit LanFixture(LanFixtureOptions options = {});
  ~LanFixture();

  // Fires the stop signal and waits (up to `timeout`) for the task to end.
  bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the server task has ended.
  bool finished() const;
  bool wait_finished(std::chrono::milliseconds timeout);

  // Leaked when the server task did not end (an event stream still open): destroying
  // an io_context with suspended streams would destroy their channels mid-shutdown.
  std::unique_ptr<boost::asio::io_context> ioc_holder = std::make_unique<boost::asio::io_context>();
  boost::asio::io_context& ioc = *ioc_holder;
  LanServerState state;
  std::shared_ptr<ShutdownSender> sender;
  uint16_t port = 0;
  uint64_t generation = 0;

 private:
  std::vector<std::thread> threads_;
  std::shared_future<void> done_;
};

// The probe routes: POST /api/probe-body (a record of three fields, echoed),
// GET /api/probe-query (offset, limit, search, echoed), GET /api/probe-movie/{id},
// GET /api/probe-slow (answers after 300 ms), GET /api/probe-throw (throws what is no std::exception), GET /api/probe-big (a plain answer of
// kProbeBigSize bytes), GET /api/probe-pieces (as many bytes in 64 KiB pieces, chunked),
// GET /probe-file (a file answer of kProbeFileSize bytes, no credential), GET /media/{*path} and
// GET /cast-media/{capability}/{*path} (echo the decoded path).
LanRouterOptions probe_routes();
// How many GET /api/probe-slow requests have reached the handler in this process.
int slow_probes_entered();
inline constexpr size_t kProbeBigSize = 32 * 1024 * 1024;
inline constexpr size_t kProbeFileSize = 4 * 1024 * 1024;

// GET /api/probe-hold (a probe route too) blocks the I/O thread that runs it until
// released: with one I/O thread nothing else of the server runs meanwhile.
struct IoHold {
  void wait_entered();
  void release();
  void enter_and_wait();  // the route's side
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
};
IoHold& io_hold();

}  // namespace vm::test
