// velmarin-testd: a LAN server over a real catalog, with the cast hub (discovery over
// /api/devices, the renderer commands) and the position poller, and no window.
//   --data-dir DIR      catalog, covers (created when missing)
//   --place PATH        a place to add (repeatable)
//   --refresh           one library refresh before serving
//   --bind ADDR:PORT    default 127.0.0.1:0
//   --access-log FILE   one line per request: "{method} {target} {status} {range header or -}"
// Prints one JSON line {"port","control","media","desktop","added","scanMs"} on standard
// output once it serves, then serves until SIGTERM or SIGINT. SIGUSR1 publishes one empty
// library refresh on the event stream (as a finished scan would), for the pages' tests.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include "cast/poller.h"
#include "core/json_writer.h"
#include "core/random.h"
#include "core/text.h"
#include "global_state/sse_event.h"
#include "library/app_handle.h"
#include "library/catalog.h"
#include "library/scan.h"
#include "media/hls_sessions.h"
#include "server/http/server.h"
#include "server/lan_server.h"
#include "server/media_files.h"
#include "server/routes_cast.h"
#include "server/routes_library.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// All of them run the same io_context, so requests can be handled in parallel and shared state
// such as the access log needs a lock.
constexpr int kIoThreads = 4;

struct Flags {
  std::string data_dir;
  std::vector<std::string> places;
  bool refresh = false;
  std::string bind_address = "127.0.0.1";
  uint16_t port = 0;
  std::string access_log;
};

// Exit code 2 marks a wrong command line; failures while starting up end with 1.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "velmarin-testd: %s\nusage: velmarin-testd --data-dir DIR [--place PATH]... [--refresh] "
                       "[--bind ADDR:PORT] [--access-log FILE]\n", why.c_str());
  std::exit(2);
}

Flags parse_flags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves `i` onto it, so the loop's own increment lands on the
    // following option. With `--place /m --refresh`, value() returns "/m" and the next round sees
    // "--refresh".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--data-dir") {
      f.data_dir = value();
    } else if (a == "--place") {
      f.places.push_back(value());
    } else if (a == "--refresh") {
      f.refresh = true;
    } else if (a == "--access-log") {
      f.access_log = value();
    } else if (a == "--bind") {
      const std::string b = value();
      // The last colon separates the port, since an IPv6 address has colons of its own:
      // "[::1]:8080" splits into "[::1]" and 8080. The brackets come off afterwards because
      // make_address wants the bare "::1".
      const auto colon = b.rfind(':');
      auto port = colon == std::string::npos ? std::nullopt : vm::parse_u64(b.substr(colon + 1));
      if (!port || *port > 65535) usage("--bind wants ADDR:PORT");
      f.bind_address = b.substr(0, colon);
      if (f.bind_address.size() > 2 && f.bind_address.front() == '[' && f.bind_address.back() == ']')
        f.bind_address = f.bind_address.substr(1, f.bind_address.size() - 2);
      f.port = static_cast<uint16_t>(*port);
    } else {
      usage("unknown argument " + a);
    }
  }
  if (f.data_dir.empty()) usage("--data-dir is required");
  return f;
}

// The application as the scan sees it: no window, so events go nowhere.
class HeadlessApp final : public vm::AppHandle {
 public:
  HeadlessApp(vm::DbHandle db, vm::SseBus bus, fs::path dir) : db_(std::move(db)), bus_(std::move(bus)), dir_(std::move(dir)) {}
  // Reports success, so a caller that checks the status carries on without a window.
  vm::Status emit(std::string_view, std::string_view) override { return {}; }
  vm::Result<fs::path> app_data_dir() override { return dir_; }
  vm::DbHandle db() const override { return db_; }
  vm::SseBus bus() const override { return bus_; }

 private:
  vm::DbHandle db_;
  vm::SseBus bus_;
  fs::path dir_;
};

// State as parameters: the router may drop a layer's closure while a call is suspended.
asio::awaitable<vm::http::Response> log_request(std::shared_ptr<std::FILE> log, std::shared_ptr<std::mutex> mutex,
                                                vm::http::Request& req, vm::http::Next next) {
  // Taken before the request goes on, because the inner handlers get it by mutable reference and
  // could change it.
  const std::string line = req.method + " " + req.target;
  const std::string range(req.header("range").value_or("-"));
  vm::http::Response res = co_await next(req);
  // Locked only after the co_await: a coroutine may resume on another thread, and a mutex must be
  // released by the thread that locked it.
  std::lock_guard lock(*mutex);
  std::fprintf(log.get(), "%s %d %s\n", line.c_str(), res.status, range.c_str());
  // Flushed per line so that a test can read the entry while the server is still running.
  std::fflush(log.get());
  co_return res;
}

// `inner` is passed by value, so the coroutine's frame holds the router until the response is
// ready, even if the closure that made the call is gone.
asio::awaitable<vm::http::Response> delegate(vm::http::RouterHandle inner, vm::http::Request& req) {
  auto op = inner->handle(req);
  co_return co_await std::move(op);
}

// The router behind a layer that appends one line per answered request to `path`, so
// that tests see what renderers fetched (and with which ranges).
vm::http::RouterHandle with_access_log(vm::http::RouterHandle inner, const std::string& path) {
  // The deleter tests for null because a shared_ptr with its own deleter calls it for a null
  // pointer too, which is what a failed fopen leaves here.
  auto log = std::shared_ptr<std::FILE>(std::fopen(path.c_str(), "a"), [](std::FILE* f) {
    if (f) std::fclose(f);
  });
  if (!log) {
    std::fprintf(stderr, "velmarin-testd: access log %s cannot be opened\n", path.c_str());
    std::exit(1);
  }
  // This router has no routes of its own: requests pass the logging layer and fall through to the
  // inner router.
  auto outer = std::make_shared<vm::http::Router>();
  auto mutex = std::make_shared<std::mutex>();
  outer->layer([log, mutex](vm::http::Request& req, vm::http::Next next) { return log_request(log, mutex, req, next); });
  outer->fallback([inner](vm::http::Request& req) { return delegate(inner, req); });
  return outer;
}

// Prepares catalog, places, optional scan, capabilities and listener in that order, printing a
// message and returning 1 at the first reported failure. It then starts the server and the poller
// on one io_context and blocks until the server's coroutine has ended. The objects that the
// handlers capture by reference are locals of this function, so the threads are joined before it
// returns.
int run(const Flags& flags) {
  std::error_code ec;
  // Creates the data directory along with its cover folder; directories that exist already are no
  // error.
  fs::create_directories(fs::path(flags.data_dir) / "cover", ec);
  if (ec) {
    std::fprintf(stderr, "velmarin-testd: create data dir: %s\n", ec.message().c_str());
    return 1;
  }
  const std::string catalog = (fs::path(flags.data_dir) / "library.db").string();
  auto conn = vm::open_catalog(catalog);
  if (!conn) {
    std::fprintf(stderr, "velmarin-testd: open library db: %s: %s\n", catalog.c_str(), conn.error().chain().c_str());
    return 1;
  }
  vm::LanServerState state;
  state.db = std::make_shared<vm::Database>(std::move(*conn));
  state.bus = vm::SseBus();
  state.hub = std::make_shared<vm::CastHub>();
  state.control = std::make_shared<vm::ServerControl>();
  state.cover_dir = fs::path(flags.data_dir) / "cover";
  state.media_roots = std::make_shared<vm::MediaRootCache>();
  // Places go in before the refresh, so that the scan finds them in the catalog.
  for (const auto& p : flags.places) {
    auto id = vm::with_catalog(state.db, [&](vm::db::Connection& c) { return vm::add_place(c, p, std::nullopt); });
    if (!id) {
      std::fprintf(stderr, "velmarin-testd: add place %s: %s\n", p.c_str(), id.error().chain().c_str());
      return 1;
    }
  }
  size_t added = 0;
  int64_t scan_ms = 0;
  if (flags.refresh) {
    HeadlessApp app(state.db, state.bus, flags.data_dir);
    // A steady clock, so that a change of the system time cannot distort the measured duration.
    const auto start = std::chrono::steady_clock::now();
    auto summary = vm::scan_library(state.db, app);
    scan_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!summary) {
      std::fprintf(stderr, "velmarin-testd: refresh: %s\n", summary.error().chain().c_str());
      return 1;
    }
    added = summary->added.size();
  }

  // Each of the three gets a value of its own. They must be filled in before `state` goes to
  // set_running and to the route builders below.
  for (auto* cap : {&state.capabilities.control_capability, &state.capabilities.media_capability,
                    &state.capabilities.desktop_sse_capability}) {
    auto c = vm::generate_capability();
    if (!c) {
      std::fprintf(stderr, "velmarin-testd: capability: %s\n", c.error().chain().c_str());
      return 1;
    }
    *cap = std::move(*c);
  }
  boost::system::error_code addr_ec;
  auto address = asio::ip::make_address(flags.bind_address, addr_ec);
  if (addr_ec) {
    std::fprintf(stderr, "velmarin-testd: bind address %s: %s\n", flags.bind_address.c_str(), addr_ec.message().c_str());
    return 1;
  }
  auto fd = vm::http::bind_listener(address, flags.port);
  if (!fd) {
    std::fprintf(stderr, "velmarin-testd: bind: %s\n", fd.error().chain().c_str());
    return 1;
  }
  // Asked from the socket because flags.port may be 0, in which case the system chose the number.
  const uint16_t port = *vm::http::local_port(*fd);
  // The generation is handed to run_lan_server together with the control that issued it.
  const uint64_t generation = state.control->set_running(state.capabilities, port);
  vm::LanRouterOptions routes;
  vm::add_content_routes(routes, state);
  vm::add_cast_routes(routes, state);
  auto router = vm::build_lan_router(state, std::move(routes));
  // Wrapped last, so that the log covers the content and cast routes alike.
  if (!flags.access_log.empty()) router = with_access_log(router, flags.access_log);
  auto signal = vm::make_shutdown_signal();
  state.control->store_shutdown(signal.sender);
  // Gives up the local hold on the sender; the signal handler takes the one stored in the control.
  signal.sender.reset();

  asio::io_context ioc;
  std::promise<void> done;
  auto finished = done.get_future();
  // The completion handler runs whether the server returns or throws, so the wait on `finished`
  // ends either way.
  asio::co_spawn(ioc, vm::run_lan_server(*fd, router, std::move(signal.receiver), state.control, generation),
                 [&done](std::exception_ptr) { done.set_value(); });
  // Nothing waits for the poller; it goes down with the io_context.
  asio::co_spawn(ioc, vm::run_cast_poller(state.hub, state.bus, state.db), asio::detached);
  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  // The signal only asks the server to shut down. The process ends later, once the server's
  // coroutine has finished and set `done`. An error code here means that the wait was cancelled.
  signals.async_wait([&](const boost::system::error_code& e, int) {
    if (e) return;
    if (auto s = state.control->take_shutdown()) s->fire();
  });
  asio::signal_set refresh_signal(ioc, SIGUSR1);
  // One async_wait delivers one signal, so the handler arms the next wait itself. That takes a
  // named std::function, since a lambda cannot refer to itself, and it has to outlive the pending
  // waits that hold it by reference.
  std::function<void()> arm_refresh = [&] {
    refresh_signal.async_wait([&](const boost::system::error_code& e, int) {
      if (e) return;
      vm::sse_publish(state.bus, vm::SseRefresh{});
      arm_refresh();
    });
  };
  arm_refresh();

  vm::json::Writer w;
  w.begin_object()
      .member("port", static_cast<unsigned>(port))
      .member("control", state.capabilities.control_capability)
      .member("media", state.capabilities.media_capability)
      .member("desktop", state.capabilities.desktop_sse_capability)
      .member("added", static_cast<unsigned long long>(added))
      .member("scanMs", static_cast<long long>(scan_ms))
      .end_object();
  std::printf("%s\n", w.str().c_str());
  // Standard output into a pipe is normally buffered in full, so a parent process waiting for this
  // line would not get it without the flush.
  std::fflush(stdout);

  std::vector<std::thread> threads;
  for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  // The main thread runs no handlers; it sleeps here until the server is done.
  finished.wait();
  // Cancelled waits complete with an error, on which both handlers return, the refresh one without
  // arming itself again.
  signals.cancel();
  refresh_signal.cancel();
  vm::stop_all_hls_sessions();
  // Pending work such as the poller could keep run() from returning, and the joins below would
  // then block.
  ioc.stop();
  // Needed before `threads` is destroyed, as destroying a joinable std::thread terminates the
  // process.
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection that the client has closed then fails with EPIPE instead of killing
  // the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Turns an exception from start-up or shutdown on this thread into a message and exit code 1.
  // Reported errors do not come this way: run() returns 1 for them and usage() exits directly.
  try {
    return run(parse_flags(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmarin-testd: %s\n", e.what());
    return 1;
  }
}
