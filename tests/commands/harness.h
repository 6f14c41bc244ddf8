// A dispatcher wired to a running runtime, a recording shell and real shared records,
// called with JSON text as the page would and answered synchronously for the tests.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cast/hub.h"
#include "commands/call.h"
#include "commands/context.h"
#include "commands/invoke.h"
#include "library/catalog_fixture.h"
#include "shell/autostart.h"
#include "support/test_env.h"

namespace vm::commands::test {

// Stands in for the desktop: it records exits and links instead of carrying them out, while the
// autostart calls go to the real implementation and write to the user's configuration directory,
// so a test has to redirect that first.
class RecordingShell : public DesktopShell {
 public:
  std::string version() const override {
    if (version_throws) throw 42;  // as a foreign library might: no std::exception
    return VELMARIN_VERSION;
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex);
    exit_codes.push_back(code);
  }
  Status open_url(const std::string& url) override {
    std::lock_guard lock(mutex);
    // Recorded before the error is returned, so a link that failed to open is listed too.
    opened.push_back(url);
    if (!open_error.empty()) return fail(open_error);
    return {};
  }
  // The shell's own facility, as the program wires it.
  bool auto_launch_enabled() override { return shell::autostart_enabled("velmarin").value_or(false); }
  Status enable_auto_launch() override { return shell::set_autostart("velmarin", true, program); }
  Status disable_auto_launch() override { return shell::set_autostart("velmarin", false, program); }

  // Atomic because a test switches it while the command thread may be reading it.
  std::atomic<bool> version_throws{false};
  // Guards the two lists, which are written on the dispatcher's thread.
  std::mutex mutex;
  std::vector<int> exit_codes;
  std::vector<std::string> opened;
  std::string open_error;
  std::string program = "/opt/Velmarin App/bin/velmarin";
};

// Members are initialized in the order of their declaration, so io and work exist before runner
// starts. The thread begins before the members below it are ready, which is allowed because it
// uses nothing but io.
struct Harness {
  Harness() : work(io.get_executor()), runner([this] { io.run(); }) {
    ctx.shell = shell;
    ctx.db = std::make_shared<Database>(vm::test::open_fresh_catalog(data_dir));
    app = std::make_shared<vm::test::RecordingApp>(ctx.db, data_dir);
    ctx.app = app;
    ctx.bus = SseBus();
    ctx.control = std::make_shared<ServerControl>();
    ctx.hub = std::make_shared<CastHub>();
    ctx.runtime = io.get_executor();
    ctx.blocking = pool.get_executor();
  }
  // The dispatcher goes first, while the threads that serve it still run. Then io is released and
  // stopped so that run() returns and the join can end; the pool is joined last.
  ~Harness() {
    dispatcher.reset();
    work.reset();
    io.stop();
    runner.join();
    pool.join();
  }
  Dispatcher& start() {
    dispatcher = std::make_unique<Dispatcher>(ctx);
    return *dispatcher;
  }
  // Calls and waits for the answer (fails the test on a hang).
  Answer call(const std::string& name, Payload payload = std::string("{}")) {
    // Created on the first call, which lets a test change ctx until then.
    if (!dispatcher) start();
    // Shared with the reply, so an answer that arrives after the timeout still finds a live
    // promise.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    dispatcher->invoke({.name = name,
                        .payload = std::move(payload),
                        .reply = Reply([promise](Answer a) { promise->set_value(std::move(a)); })});
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return {.kind = Answer::Kind::Rejected, .json = "\"test: no answer within 30 s\""};
    return future.get();
  }

  boost::asio::io_context io;
  // Keeps run() from returning while nothing is queued.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  boost::asio::thread_pool pool{2};
  std::thread runner;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::string data_dir = vm::test::make_temp_dir("data");
  std::shared_ptr<vm::test::RecordingApp> app;
  CommandContext ctx;
  std::unique_ptr<Dispatcher> dispatcher;
};

inline std::string resolved(const std::string& json) { return "ok " + json; }
inline std::string rejected(const std::string& json) { return "err " + json; }
// Uses the same prefixes as resolved and rejected, so one string comparison covers both the kind
// and the JSON.
inline std::string show(const Answer& a) {
  return (a.kind == Answer::Kind::Resolved ? "ok " : "err ") + a.json;
}

}  // namespace vm::commands::test
