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

namespace vm {
namespace {

using namespace std::chrono_literals;
using test::HubFixture;
using PollResult = Result<PlaybackStatus, CastError>;

// Answers polls from a script; a step may hold its answer until released.
struct ScriptedPoll {
  struct Answer {
    PollResult result;
    std::chrono::milliseconds delay{0};
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Answer> script;
  std::vector<std::string> polled;  // device ids, in order
  Answer fallback{PlaybackStatus{0.0, {}, PlaybackState::Unknown}};

  DevicePoll fn() {
    return [this](CastDevice d) -> boost::asio::awaitable<PollResult> {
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
      if (a.delay.count() > 0) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, a.delay);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return a.result;
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return polled.size();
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
    return run(hub->play(db, bus, kDlna, 1, 0, SocketAddrV4{Ipv4{(10u << 24) | 5}, 6600}, "cap"));
  }
  std::string progress() { return query("SELECT position_secs FROM progress WHERE movie_id = 1"); }
  // The events published so far, waiting up to 5 s for at least `n` of them.
  std::vector<std::string> events_until(size_t n) {
    std::vector<std::string> all;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (all.size() < n && std::chrono::steady_clock::now() < end) {
      for (auto& e : events()) all.push_back(std::move(e));
      if (all.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return all;
  }
  ScriptedPoll poll;
  static inline const std::string kDlna = "dlna:http://10.0.0.9:49152/desc.xml";
};

PlaybackStatus playing_at(double pos, std::optional<double> duration = 66.0) {
  return {pos, duration, PlaybackState::Playing};
}

TEST(PollerLoop, IdleSessionIsNeverPolled) {
  PollerFixture f({30000ms, 5ms, 5ms, 5ms, 3000ms});
  std::this_thread::sleep_for(150ms);  // some 30 idle cycles
  EXPECT_EQ(f.poll.count(), 0u);
  {
    // A device alone, nothing loaded: still nothing to poll.
    ASSERT_TRUE(f.hub->select(f.bus, PollerFixture::kDlna).ok());
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.poll.count(), 0u);
}

TEST(PollerLoop, PlayWakesItAndPositionsArriveAsEventsAndProgress) {
  // Long sleeps: every poll here comes from the wake-up or the 1 s "not started" rule.
  PollerFixture f({60000ms, 40ms, 60000ms, 60000ms, 3000ms});
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.script = {{playing_at(0.5)}, {playing_at(1.5)}};
  }
  ASSERT_TRUE(f.play_movie().ok());
  // The first poll comes at once (woken); 0.5 is no move, so the next comes after the
  // short "not started" sleep; 1.5 is stored, after which the sleep is the long one.
  auto events = f.events_until(2);  // the play's, then the poller's
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.poll.count(), 2u);
  EXPECT_DOUBLE_EQ(f.hub->snapshot().position_secs, 1.5);
  EXPECT_EQ(f.progress(), "1.5");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].find("\"positionSecs\":1.5,"), std::string::npos) << events[1];
}

TEST(PollerLoop, EndOfPlaybackEndsTheSessionAndWritesTheLastPosition) {
  PollerFixture f({60000ms, 20ms, 20ms, 60000ms, 3000ms});
  {
    // A DLNA renderer at the end: a real position, a moment of 0 with duration 0, then
    // STOPPED at 0.
    std::lock_guard lock(f.poll.mutex);
    f.poll.script = {{playing_at(63.0)}, {playing_at(0.0, 0.0)}, {PlaybackStatus{0.0, 0.0, PlaybackState::Stopped}}};
  }
  ASSERT_TRUE(f.play_movie().ok());
  auto events = f.events_until(3);
  const CastState s = f.hub->snapshot();
  EXPECT_EQ(s.device_id, PollerFixture::kDlna);
  EXPECT_FALSE(s.movie_id);
  EXPECT_FALSE(s.title);
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(f.progress(), "63.0");
  ASSERT_EQ(events.size(), 3u);  // the play's, 63.0, then the end
  EXPECT_NE(events[2].find("\"movieId\":null,\"episode\":0,\"title\":null,\"playing\":false"), std::string::npos)
      << events[2];
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.poll.count(), 3u);  // nothing loaded any more
}

TEST(PollerLoop, FailuresBackOffAndAVanishedDeviceResetsTheCount) {
  PollerFixture f({2000ms, 20ms, 20ms, 20ms, 3000ms});
  const auto refused = ScriptedPoll::Answer{fail(CastError::protocol("GetPositionInfo: connection refused"))};
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.script = {refused, refused, refused};
    f.poll.fallback = {playing_at(0.0)};
  }
  ASSERT_TRUE(f.play_movie().ok());
  ASSERT_TRUE(f.poll.wait_for_count(3, 5000ms));
  const auto third = std::chrono::steady_clock::now();
  // After three in a row the sleep is the long one, even while playing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.poll.count(), 3u);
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
  f.hub->wake().notify();  // a cycle with nothing to poll
  std::this_thread::sleep_for(100ms);
  const size_t vanished = f.poll.count();
  f.add_device(test::make_device(CastProtocol::Dlna, "http://10.0.0.9:49152/desc.xml", "Living room"));
  // Back in the registry with a reset count: polled again at the short sleep, not after 2 s.
  ASSERT_TRUE(f.poll.wait_for_count(vanished + 2, 1500ms));
}

TEST(PollerLoop, PollPastTheDeadlineIsAbandonedAndChangesNothing) {
  PollerFixture f({60000ms, 30ms, 60000ms, 60000ms, 50ms});
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.script = {{playing_at(30.0), 400ms}};
  }
  ASSERT_TRUE(f.play_movie().ok());
  ASSERT_TRUE(f.poll.wait_for_count(2, 5000ms));  // the next cycle came while the first still ran
  std::this_thread::sleep_for(500ms);              // the late answer arrives and is dropped
  EXPECT_DOUBLE_EQ(f.hub->snapshot().position_secs, 0.0);
  EXPECT_EQ(f.events().size(), 1u);  // the play's own
  EXPECT_EQ(f.progress(), "");
}

// A poll that was under way when the user paused and seeked must not put the old
// position and "playing" back.
TEST(PollerLoop, PollStartedBeforeAControlDoesNotApply) {
  PollerFixture f({60000ms, 60000ms, 60000ms, 60000ms, 3000ms});
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.script = {{playing_at(30.0), 1500ms}};
  }
  ASSERT_TRUE(f.play_movie().ok());
  ASSERT_TRUE(f.poll.wait_for_count(1, 5000ms));
  ASSERT_TRUE(f.run(f.hub->control(f.db, f.bus, PollerFixture::kDlna, {CastControl::Kind::Pause, 0.0})).ok());
  ASSERT_TRUE(f.run(f.hub->control(f.db, f.bus, PollerFixture::kDlna, {CastControl::Kind::Seek, 10.0})).ok());
  f.events();
  std::this_thread::sleep_for(2000ms);
  const CastState s = f.hub->snapshot();
  EXPECT_FALSE(s.playing);
  EXPECT_DOUBLE_EQ(s.position_secs, 10.0);
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(f.progress(), "");
}

// The same for a new title on the same renderer: an old STOPPED must not end it.
TEST(PollerLoop, OldStopDoesNotEndANewPlay) {
  PollerFixture f({60000ms, 60000ms, 60000ms, 60000ms, 3000ms});
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.script = {{PlaybackStatus{0.0, {}, PlaybackState::Stopped}, 1500ms}};
  }
  ASSERT_TRUE(f.play_movie().ok());
  ASSERT_TRUE(f.poll.wait_for_count(1, 5000ms));
  {
    std::lock_guard lock(f.poll.mutex);
    f.poll.fallback = {PlaybackStatus{0.0, {}, PlaybackState::Playing}};
  }
  ASSERT_TRUE(f.play_movie().ok());
  std::this_thread::sleep_for(2000ms);
  const CastState s = f.hub->snapshot();
  EXPECT_EQ(s.movie_id, 1);
  EXPECT_TRUE(s.playing);
}

}  // namespace
}  // namespace vm
