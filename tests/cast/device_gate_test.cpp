#include "cast/device_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = Result<void, CastError>;

// Requests that take `delay` and answer `answer`; each one's start and end are logged.
struct Script {
  asio::io_context io;
  DeviceGate gate;
  std::vector<std::string> log;  // only touched on the io_context's one thread
  int in_flight = 0, most_in_flight = 0;

  explicit Script(DeviceGateOptions options = {}) : gate(options) {}

  void submit(std::string device, std::string kind, std::chrono::milliseconds delay, std::optional<CastError> answer,
              std::string name, std::function<bool()> abandoned = {}) {
    auto request = [this, delay, answer, name]() -> asio::awaitable<Outcome> {
      log.push_back("start " + name);
      ++in_flight;
      most_in_flight = std::max(most_in_flight, in_flight);
      asio::steady_timer t(io, delay);
      co_await t.async_wait(asio::use_awaitable);
      --in_flight;
      if (answer) co_return fail(*answer);
      co_return Outcome{};
    };
    asio::co_spawn(io, run(this, std::move(device), std::move(kind), request, std::move(name), std::move(abandoned)),
                   asio::detached);
  }

  // A coroutine with its state in parameters: a lambda's captures would die with it.
  template <class Request>
  static asio::awaitable<void> run(Script* s, std::string device, std::string kind, Request request, std::string name,
                                   std::function<bool()> abandoned) {
    auto op = s->gate.run<void>(CastDevice{.id = device, .name = "Den TV"}, kind, request, std::move(abandoned));
    Outcome r = co_await std::move(op);
    s->log.push_back("end " + name + (r ? std::string(" ok") : " " + r.error().text()));
  }
};

TEST(DeviceGate, OneRequestOfAKindPerDevice) {
  Script s;
  s.submit("tv", "pause", 30ms, {}, "p1");
  s.submit("tv", "pause", 1ms, {}, "p2");
  s.submit("tv", "seek", 1ms, {}, "s1");    // another kind runs beside it
  s.submit("other", "pause", 1ms, {}, "o1");  // and so does another device
  s.io.run();
  const std::vector<std::string> expected = {"start p1", "start s1", "start o1", "end s1 ok",
                                             "end o1 ok", "end p1 ok", "start p2", "end p2 ok"};
  EXPECT_EQ(s.log, expected);
}

// The 24 taps on a television that never answers: one waits out the limit, the others
// fail at that moment, saying so in their own words, instead of each waiting a limit of
// its own.
TEST(DeviceGate, UnansweredDeviceFailsTheWaitingAtOnce) {
  Script s;
  const CastError gone = CastError::no_answer_from("Pause: Operation timed out");
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 24; ++i) s.submit("tv", "pause", 50ms, gone, "p" + std::to_string(i));
  s.io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(s.most_in_flight, 1);
  EXPECT_EQ(std::count(s.log.begin(), s.log.end(), "start p0"), 1);
  EXPECT_EQ(std::count_if(s.log.begin(), s.log.end(), [](const std::string& l) { return l.starts_with("start"); }), 1);
  EXPECT_EQ(std::count(s.log.begin(), s.log.end(), std::string("end p0 Pause: Operation timed out")), 1);
  EXPECT_EQ(std::count(s.log.begin(), s.log.end(), std::string("end p23 Den TV is not answering")), 1);
  // A command of another kind fails at once too while the device is known gone.
  s.io.restart();
  s.submit("tv", "stop", 50ms, {}, "stop");
  s.io.run();
  EXPECT_EQ(s.log.back(), "end stop Den TV is not answering");
  auto hold = s.gate.unreachable_error("tv");
  ASSERT_TRUE(hold);
  EXPECT_TRUE(hold->no_answer) << "the routes answer it as before";
}

TEST(DeviceGate, ReachableAgainAfterTheHoldOrAnAnswer) {
  struct Case {
    const char* what;
    std::optional<CastError> first;
    std::chrono::milliseconds pause;  // before the second request
    bool second_runs;
  };
  const Case cases[] = {
      {"within the hold after no answer", CastError::no_answer_from("Connection refused"), 0ms, false},
      {"after the hold", CastError::no_answer_from("Connection refused"), 120ms, true},
      {"a renderer's fault is an answer", CastError::protocol("Stop -> HTTP 500 Internal Server Error"), 0ms, true},
      {"a success", std::nullopt, 0ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script s(DeviceGateOptions{.unreachable_hold = 80ms});
    s.submit("tv", "pause", 1ms, c.first, "first");
    s.io.run();
    std::this_thread::sleep_for(c.pause);
    s.io.restart();
    s.submit("tv", "pause", 1ms, {}, "second");
    s.io.run();
    EXPECT_EQ(std::count(s.log.begin(), s.log.end(), "start second"), c.second_runs ? 1 : 0);
    EXPECT_EQ(s.gate.unreachable_error("tv").has_value(), !c.second_runs);
  }
}

// What the device answered since a request started outweighs that request's own
// failure: a poll the poller gave up on, or a tap sent while the television was away,
// ends after it is back and must not refuse the taps that follow.
TEST(DeviceGate, OnlyAFailureAfterTheLastAnswerHolds) {
  const CastError gone = CastError::no_answer_from("GetPositionInfo: Operation timed out");
  struct Case {
    const char* what;
    bool with_beside;                 // another kind, started with the slow one, ends first
    std::optional<CastError> beside;  // its answer
    bool abandoned;
    bool held;
  } const cases[] = {
      {"nothing answered meanwhile", true, gone, false, true},
      {"alone", false, {}, false, true},
      {"another request was answered meanwhile", true, std::nullopt, false, false},
      {"a renderer's refusal is an answer too", true, CastError::protocol("Pause -> HTTP 500"), false, false},
      {"its caller gave up on it", false, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script s(DeviceGateOptions{.unreachable_hold = 60000ms});
    s.submit("tv", "poll", 40ms, gone, "slow", [&] { return c.abandoned; });
    if (c.with_beside) s.submit("tv", "pause", 1ms, c.beside, "beside");
    s.io.run();
    EXPECT_EQ(s.gate.unreachable_error("tv").has_value(), c.held);
  }
  // A hold ends at the first answer, even to a request that started before it.
  Script s(DeviceGateOptions{.unreachable_hold = 60000ms});
  s.submit("tv", "seek", 40ms, {}, "answered late");
  s.submit("tv", "pause", 1ms, gone, "unanswered");
  s.io.restart();
  asio::steady_timer t(s.io, 20ms);
  t.async_wait([&](boost::system::error_code) { EXPECT_TRUE(s.gate.unreachable_error("tv")); });
  s.io.run();
  EXPECT_FALSE(s.gate.unreachable_error("tv"));
}

}  // namespace
}  // namespace vm
