// The poller's loop with millisecond timings and a scripted poll in place of the
// renderers: when it polls, what it does with a result, the deadline, the wake-up and
// the generation guard.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cast/poller.h"
#include "hub_fixture.h"
#include "support/wait.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
using test::HubFixture;
using PollResult = Result<PlaybackStatus, CastError>;

// Answers polls from a script; a step may hold its answer until the test releases it.
struct ScriptedPoll {
  struct Answer {
    PollResult result;
    bool held = false;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Answer> script;
  std::vector<std::string> polled;  // device ids, in order
  size_t held_answered = 0;         // held answers given back after their release
  bool released = false;
  Answer fallback{.result = PlaybackStatus{.state = PlaybackState::Unknown}};

  DevicePoll fn() {
    return [this](CastDevice d, PollAbandoned) -> boost::asio::awaitable<PollResult> {
      Answer a = fallback;
      {
        std::lock_guard lock(mutex);
        polled.push_back(d.id);
        if (!script.empty()) {
          a = std::move(script.front());
          script.pop_front();
        }
      }
      cv.notify_all();
      if (a.held) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        while (!is_released()) {
          t.expires_after(2ms);
          co_await t.async_wait(boost::asio::use_awaitable);
        }
        std::lock_guard lock(mutex);
        ++held_answered;
      }
      co_return a.result;
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
  }
  bool is_released() {
    std::lock_guard lock(mutex);
    return released;
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return polled.size();
  }
  size_t answered_held() {
    std::lock_guard lock(mutex);
    return held_answered;
  }
  bool wait_for_count(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return polled.size() >= n; });
  }
};

struct PollerFixture : HubFixture {
  explicit PollerFixture(PollerTimings timings) {
    exec("INSERT INTO place (id, path) VALUES (1, '/srv/films')");
    exec("INSERT INTO movie (id, title, relative_path, place_id) VALUES (1, 'Night Train', '/night.mkv', 1)");
    add_device(test::make_device(CastProtocol::Dlna, "http://10.0.0.9:49152/desc.xml", "Living room"));
    PollerOptions options;
    options.timings = timings;
    options.poll = poll.fn();
    options.on_wake = [this](bool polls) {
      ++(polls ? polling_cycles : idle_cycles);
      if (polls && foreign_throws.load() > 0) {
        --foreign_throws;
        throw 7;  // what a foreign library might throw: no std::exception
      }
    };
    boost::asio::co_spawn(io, run_cast_poller(hub, bus, db, options), boost::asio::detached);
  }
  // A poll abandoned at its deadline may still run: stop the runtime before the script
  // it reads goes away.
  ~PollerFixture() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  Result<CastState, CastError> play_movie() {
    const SocketAddrV4 server{.ip = Ipv4{.host_order = (10u << 24) | 5}, .port = 6600};
    return run(hub->play(db, bus, kDlna, 1, 0, server, "cap"));
  }
  std::string progress() { return query("SELECT position_secs FROM progress WHERE movie_id = 1"); }
  // The events published so far, waiting up to 5 s for at least `n` of them.
  std::vector<std::string> events_until(size_t n) {
    std::vector<std::string> all;
    test::wait_until(
        [&] {
          for (auto& e : events()) all.push_back(std::move(e));
          return all.size() >= n;
        },
        5000ms, 10ms);
    return all;
  }
  size_t cycles() const { return idle_cycles + polling_cycles; }
  // Waits until the poller has gone round `n` more times after `from` cycles.
  bool wait_for_cycles(size_t from, size_t n) {
    return test::wait_until([&] { return cycles() >= from + n; }, 5000ms, 2ms);
  }
  ScriptedPoll poll;
  // Cycles that are to throw from inside the loop, before their poll.
  std::atomic<int> foreign_throws{0};
  std::atomic<size_t> idle_cycles{0};
  std::atomic<size_t> polling_cycles{0};
  static inline const std::string kDlna = "dlna:http://10.0.0.9:49152/desc.xml";
};

PlaybackStatus playing_at(double pos, std::optional<double> duration = 66.0) {
  return {.position_secs = pos, .duration_secs = duration, .state = PlaybackState::Playing};
}

TEST(PollerLoop, IdleSessionIsNeverPolled) {
  PollerFixture f({.failing = 30000ms, .awaiting_start = 5ms, .playing = 5ms, .idle = 5ms, .poll_deadline = 3000ms});
  ASSERT_TRUE(f.wait_for_cycles(0, 20));
  EXPECT_EQ(f.poll.count(), 0u);
  // A device alone, nothing loaded: still nothing to poll.
  ASSERT_TRUE(f.hub->select(f.bus, PollerFixture::kDlna).ok());
  ASSERT_TRUE(f.wait_for_cycles(f.cycles(), 20));
  EXPECT_EQ(f.poll.count(), 0u);
  EXPECT_EQ(f.polling_cycles.load(), 0u);
}

TEST(PollerLoop, PlayWakesItAndPositionsArriveAsEventsAndProgress) {
  // Long sleeps: every poll here comes from the wake-up or the 40 ms "not started" rule.
  PollerFixture f({.failing = 60000ms, .awaiting_start = 40ms, .playing = 60000ms, .idle = 60000ms,
                   .poll_deadline = 3000ms});
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.script = {{.result = playing_at(0.5)}, {.result = playing_at(1.5)}};
  }
  ASSERT_TRUE(f.play_movie().ok());
  // The first poll comes at once (woken); 0.5 only starts the play, so the next comes
  // after the short "not started" sleep; 1.5 moved with the clock and is stored, after
  // which the sleep is the long one.
  auto events = f.events_until(2);  // the play's, then the poller's
  EXPECT_DOUBLE_EQ(f.hub->snapshot().position_secs, 1.5);
  EXPECT_EQ(f.progress(), "1.5");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].find("\"positionSecs\":1.5,"), std::string::npos) << events[1];
  // Five times the short sleep without a third poll.
  EXPECT_FALSE(f.poll.wait_for_count(3, 200ms));
}

TEST(PollerLoop, EndOfPlaybackEndsTheSessionAndWritesTheLastPosition) {
  PollerFixture f({.failing = 60000ms, .awaiting_start = 20ms, .playing = 20ms, .idle = 60000ms,
                   .poll_deadline = 3000ms});
  {
    // A DLNA renderer at the end: two real positions (the second confirms the start), a
    // moment of 0 with duration 0, then STOPPED at 0.
    std::lock_guard lock(f.poll.mutex);
    f.poll.script = {{.result = playing_at(22.0)},
                     {.result = playing_at(23.0)},
                     {.result = playing_at(0.0, 0.0)},
                     {.result = PlaybackStatus{.duration_secs = 0.0, .state = PlaybackState::Stopped}}};
  }
  ASSERT_TRUE(f.play_movie().ok());
  auto events = f.events_until(3);
  const CastState s = f.hub->snapshot();
  EXPECT_EQ(s.device_id, PollerFixture::kDlna);
  EXPECT_FALSE(s.movie_id);
  EXPECT_FALSE(s.title);
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(f.progress(), "23.0");
  ASSERT_EQ(events.size(), 3u);  // the play's, 23.0, then the end
  EXPECT_NE(events[2].find("\"movieId\":null,\"episode\":0,\"title\":null,\"playing\":false"), std::string::npos)
      << events[2];
  // Nothing loaded any more: a cycle woken now polls nothing.
  const size_t idle = f.idle_cycles;
  f.hub->wake().notify();
  ASSERT_TRUE(test::wait_until([&] { return f.idle_cycles > idle; }, 5000ms, 2ms));
  EXPECT_EQ(f.poll.count(), 4u);
}

// A renderer that took the load but never shows a position that moves (it cannot open the file)
// ends the session once the start limit passed: the pages are told in plain words, the
// renderer's own answer goes only to the log, and no resume point is written.
TEST(PollerLoop, ALoadThatNeverStartsEndsTheSessionWithAnError) {
  PollerFixture f({.failing = 60000ms, .awaiting_start = 20ms, .playing = 60000ms, .idle = 60000ms,
                   .poll_deadline = 3000ms, .load_start = 150ms});
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.fallback = {.result = playing_at(0.0, 0.0)};
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(f.play_movie().ok());
  auto events = f.events_until(2);  // the play's, then the end
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            "{\"type\":\"cast\",\"deviceId\":\"dlna:http://10.0.0.9:49152/desc.xml\",\"deviceName\":\"Living room\","
            "\"movieId\":null,\"episode\":0,\"title\":null,\"playing\":false,\"positionSecs\":0.0,\"volume\":1.0,"
            "\"mode\":null,\"error\":\"Living room could not play this title\"}");
  EXPECT_EQ(events[0].find("error"), std::string::npos) << events[0];
  EXPECT_NE(err.find("Living room could not play this title (position 0.0)"), std::string::npos) << err;
  EXPECT_FALSE(f.hub->snapshot().movie_id);
  EXPECT_EQ(f.progress(), "");
  // Ended: nothing is polled any more, and nothing more is published.
  const size_t polled = f.poll.count();
  const size_t idle = f.idle_cycles;
  f.hub->wake().notify();
  ASSERT_TRUE(test::wait_until([&] { return f.idle_cycles > idle; }, 5000ms, 2ms));
  EXPECT_EQ(f.poll.count(), polled);
  EXPECT_TRUE(f.events().empty());
}

TEST(PollerLoop, FailuresBackOffAndAVanishedDeviceResetsTheCount) {
  PollerFixture f({.failing = 2000ms, .awaiting_start = 20ms, .playing = 20ms, .idle = 20ms, .poll_deadline = 3000ms});
  const auto refused = ScriptedPoll::Answer{.result = fail(CastError::protocol("GetPositionInfo: connection refused"))};
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.script = {refused, refused, refused};
    f.poll.fallback = {.result = playing_at(0.0)};
  }
  ASSERT_TRUE(f.play_movie().ok());
  ASSERT_TRUE(f.poll.wait_for_count(3, 5000ms));
  const auto third = std::chrono::steady_clock::now();
  // After three in a row the sleep is the long one, even while playing.
  ASSERT_TRUE(f.poll.wait_for_count(4, 10000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - third, 1900ms);
  // A success returns to the short sleeps.
  ASSERT_TRUE(f.poll.wait_for_count(6, 1500ms));

  // Three more failures, then the device leaves the registry: no poll, count back to 0.
  size_t before = 0;
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.script = {refused, refused, refused};
    before = f.poll.polled.size();
  }
  ASSERT_TRUE(f.poll.wait_for_count(before + 3, 5000ms));
  f.hub->replace_devices({});
  const size_t idle = f.idle_cycles;
  f.hub->wake().notify();  // a cycle with nothing to poll
  ASSERT_TRUE(test::wait_until([&] { return f.idle_cycles > idle; }, 5000ms, 2ms));
  const size_t vanished = f.poll.count();
  f.add_device(test::make_device(CastProtocol::Dlna, "http://10.0.0.9:49152/desc.xml", "Living room"));
  // Back in the registry with a reset count: polled again at the short sleep, not after 2 s.
  ASSERT_TRUE(f.poll.wait_for_count(vanished + 2, 1500ms));
}

TEST(PollerLoop, AForeignThrowEndsOnlyItsCycle) {
  PollerFixture f({.failing = 20ms, .awaiting_start = 20ms, .playing = 20ms, .idle = 20ms, .poll_deadline = 3000ms});
  f.foreign_throws = 2;
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.fallback = {.result = playing_at(4.0)};
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(f.play_movie().ok());
  // Both throwing cycles passed, then positions are polled again.
  const bool polled = f.poll.wait_for_count(2, 5000ms);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(polled) << "the poller stopped after a foreign throw";
  EXPECT_EQ(f.foreign_throws.load(), 0);
  EXPECT_NE(err.find("cast position poll failed: unknown exception"), std::string::npos) << err;
}

// After a heal the first tap the renderer accepts wakes the poller and ends its long
// back-off: a poll failing right after it is retried at the short sleep.
TEST(PollerLoop, AnAcceptedControlWakesThePollerAndEndsTheBackOff) {
  PollerFixture f({.failing = 60000ms, .awaiting_start = 20ms, .playing = 20ms, .idle = 60000ms,
                   .poll_deadline = 3000ms});
  const auto refused = ScriptedPoll::Answer{.result = fail(CastError::protocol("GetPositionInfo: connection refused"))};
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.script = {refused, refused, refused, refused};
    f.poll.fallback = {.result = playing_at(0.0)};
  }
  ASSERT_TRUE(f.play_movie().ok());
  ASSERT_TRUE(f.poll.wait_for_count(3, 5000ms));
  EXPECT_FALSE(f.poll.wait_for_count(4, 300ms)) << "no back-off after three failures";
  const CastControl volume{.kind = CastControl::Kind::Volume, .value = 0.5};
  ASSERT_TRUE(f.run(f.hub->control(f.db, f.bus, PollerFixture::kDlna, volume)).ok());
  EXPECT_TRUE(f.poll.wait_for_count(4, 5000ms)) << "the control did not wake the poller";
  EXPECT_TRUE(f.poll.wait_for_count(5, 5000ms)) << "the failure count survived the control";
}

TEST(PollerLoop, PollPastTheDeadlineIsAbandonedAndChangesNothing) {
  PollerFixture f({.failing = 60000ms, .awaiting_start = 30ms, .playing = 60000ms, .idle = 60000ms,
                   .poll_deadline = 50ms});
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.script = {{.result = playing_at(30.0), .held = true}};
  }
  ASSERT_TRUE(f.play_movie().ok());
  ASSERT_TRUE(f.poll.wait_for_count(2, 5000ms));  // the next cycle came while the first was held
  f.poll.release();
  ASSERT_TRUE(test::wait_until([&] { return f.poll.answered_held() == 1; }, 5000ms, 2ms));
  // Two whole cycles after the late answer: had any taken it, it would have applied.
  ASSERT_TRUE(f.poll.wait_for_count(f.poll.count() + 2, 5000ms));
  EXPECT_DOUBLE_EQ(f.hub->snapshot().position_secs, 0.0);
  EXPECT_EQ(f.events().size(), 1u);  // the play's own
  EXPECT_EQ(f.progress(), "");
}

// A poll that was under way when the user paused and seeked must not put the old
// position and "playing" back. The answer is held until after the controls and the
// deadline is long, so it always arrives in time and only the generation can stop it;
// the pause's wake-up sends the poller round once more right after it, and that cycle
// shows what the answer did.
TEST(PollerLoop, PollStartedBeforeAControlDoesNotApply) {
  PollerFixture f({.failing = 60000ms, .awaiting_start = 60000ms, .playing = 60000ms, .idle = 60000ms,
                   .poll_deadline = 60000ms});
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.script = {{.result = playing_at(30.0), .held = true}};
  }
  ASSERT_TRUE(f.play_movie().ok());
  ASSERT_TRUE(f.poll.wait_for_count(1, 5000ms));
  const CastControl pause{.kind = CastControl::Kind::Pause};
  const CastControl seek{.kind = CastControl::Kind::Seek, .value = 10.0};
  ASSERT_TRUE(f.run(f.hub->control(f.db, f.bus, PollerFixture::kDlna, pause)).ok());
  ASSERT_TRUE(f.run(f.hub->control(f.db, f.bus, PollerFixture::kDlna, seek)).ok());
  f.events();
  const size_t cycles = f.cycles();
  f.poll.release();
  ASSERT_TRUE(f.wait_for_cycles(cycles, 1));
  EXPECT_EQ(f.poll.answered_held(), 1u);
  const CastState s = f.hub->snapshot();
  EXPECT_FALSE(s.playing);
  EXPECT_DOUBLE_EQ(s.position_secs, 10.0);
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(f.progress(), "10.0");  // the seek's target, not the held answer
}

// The same for a new title on the same renderer: an old STOPPED must not end it.
TEST(PollerLoop, OldStopDoesNotEndANewPlay) {
  PollerFixture f({.failing = 60000ms, .awaiting_start = 60000ms, .playing = 60000ms, .idle = 60000ms,
                   .poll_deadline = 60000ms});
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.script = {{.result = PlaybackStatus{.state = PlaybackState::Stopped}, .held = true}};
  }
  ASSERT_TRUE(f.play_movie().ok());
  ASSERT_TRUE(f.poll.wait_for_count(1, 5000ms));
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.fallback = {.result = PlaybackStatus{.state = PlaybackState::Playing}};
  }
  ASSERT_TRUE(f.play_movie().ok());
  const size_t cycles = f.cycles();
  f.poll.release();
  ASSERT_TRUE(f.wait_for_cycles(cycles, 1));  // the new play's wake-up, after the old answer
  EXPECT_EQ(f.poll.answered_held(), 1u);
  const CastState s = f.hub->snapshot();
  EXPECT_EQ(s.movie_id, 1);
  EXPECT_TRUE(s.playing);
}

}  // namespace
}  // namespace vm
