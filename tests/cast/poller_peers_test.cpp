// The position poller and the renderer commands against scripted receivers on loopback:
// a playback that the television ended on its side, and a television that went silent
// for a while and answers again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "cast/device_gate.h"
#include "cast/poller.h"
#include "castv2/receiver_peer.h"
#include "core/text.h"
#include "global_state/blocking_pool.h"
#include "global_state/pool_sizes.h"
#include "hub_fixture.h"
#include "recording_receiver.h"
#include "support/wait.h"

namespace vm::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const SocketAddrV4 kServer{.ip = Ipv4{0x7f000001}, .port = 9};

struct PeerFixture : HubFixture {
  PeerFixture() {
    exec("INSERT INTO place (id, path) VALUES (1, '/srv/films')");
    exec("INSERT INTO movie (id, title, relative_path, place_id) VALUES (1, 'Night Train', '/night.mkv', 1)");
    hub->use_commander(default_device_commander());
  }
  ~PeerFixture() {
    // A poll or command still waiting on a receiver must not outlive the context.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
    // A device thread may still be finishing a poll whose answer completes into this
    // context: each thread reaches the barrier only once the task it ran is gone.
    const unsigned n = device_pool_threads();
    auto passed = std::make_shared<std::latch>(n);
    for (unsigned i = 0; i < n; ++i) boost::asio::post(device_pool(), [passed] { passed->arrive_and_wait(); });
    EXPECT_TRUE(wait_until([&] { return passed->try_wait(); }, 30000ms, 5ms)) << "a device task never ended";
  }
  void start_poller(PollerTimings timings) {
    PollerOptions options;
    options.timings = timings;
    boost::asio::co_spawn(io, run_cast_poller(hub, bus, db, options), boost::asio::detached);
  }
  std::string progress() { return query("SELECT position_secs FROM progress WHERE movie_id = 1"); }
  // Waits for the event of the ended session (published after the resume write) and
  // answers it, or the last event seen.
  std::string ended_event() {
    std::string last;
    wait_until(
        [&] {
          for (auto& e : events()) last = std::move(e);
          return last.find("\"movieId\":null") != std::string::npos;
        },
        20000ms, 20ms);
    return last;
  }
};

const PollerTimings kQuick{
    .failing = 30000ms, .awaiting_start = 100ms, .playing = 200ms, .idle = 20000ms, .poll_deadline = 3000ms};

void expect_ended_event(const std::string& event, const std::string& device_id) {
  EXPECT_NE(event.find("\"movieId\":null"), std::string::npos) << event;
  EXPECT_NE(event.find("\"playing\":false"), std::string::npos) << event;
  EXPECT_NE(event.find("\"deviceId\":\"" + device_id + "\""), std::string::npos) << event;
}

// Stopped on the television's own remote: the receiver then answers readyToPlay false
// and nothing else. The session ends and keeps the last position a poll carried.
TEST(PollerPeers, AirplayPlaybackEndedOnTheReceiver) {
  if (auto why = RecordingReceiver::missing_requirement(); !why.empty()) GTEST_SKIP() << why;
  auto receiver = RecordingReceiver::start({"--playing-polls", "2"});
  ASSERT_TRUE(receiver.ok()) << receiver.error().chain();
  PeerFixture f;
  const std::string address = "127.0.0.1:" + to_text_u((*receiver)->port());
  const CastDevice tv = make_device(CastProtocol::Airplay, address, "Den TV");
  f.add_device(tv);
  f.start_poller(kQuick);
  auto played = f.run(f.hub->play(f.db, f.bus, tv.id, 1, 0, kServer, "cap"));
  ASSERT_TRUE(played.ok()) << played.error().text();

  expect_ended_event(f.ended_event(), tv.id);
  EXPECT_EQ(f.progress(), "16.1");
  const CastState s = f.hub->snapshot();
  EXPECT_FALSE(s.movie_id) << (*receiver)->log_text();
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.device_id, tv.id);
}

// The Cast application was closed on the television: the session ends the same way.
TEST(PollerPeers, ChromecastWhoseAppWasClosed) {
  if (auto why = castv2::test::ReceiverPeer::missing_requirement(source_dir()); !why.empty()) GTEST_SKIP() << why;
  auto peer = castv2::test::ReceiverPeer::start("app_closes", make_temp_dir("peer"), source_dir());
  ASSERT_TRUE(peer.ok()) << peer.error().chain();
  PeerFixture f;
  const CastDevice tv =
      make_device(CastProtocol::Chromecast, "127.0.0.1:" + to_text_u((*peer)->port()), "Kitchen");
  f.add_device(tv);
  // Loaded and playing, as after a play; set before the poller's first wait.
  f.hub->replace_session(CastState{.device_id = tv.id, .device_name = tv.name, .movie_id = 1, .title = "Night Train",
                                   .playing = true, .mode = "direct"});
  f.start_poller(kQuick);

  expect_ended_event(f.ended_event(), tv.id);
  EXPECT_EQ(f.progress(), "12.5");
  EXPECT_FALSE(f.hub->snapshot().movie_id) << (*peer)->log_text();
}

// A television silent for 6 s: the poll the poller gave up on and a seek sent in the
// silence end seconds after it answers again, and must not refuse the taps after it.
TEST(PollerPeers, TapsSucceedOnceASilentTelevisionAnswersAgain) {
  if (auto why = RecordingReceiver::missing_requirement(); !why.empty()) GTEST_SKIP() << why;
  const std::string silence = make_temp_dir("silence") + "/silent";
  auto receiver = RecordingReceiver::start({"--playing-polls", "1000000", "--silent-while", silence});
  ASSERT_TRUE(receiver.ok()) << receiver.error().chain();
  PeerFixture f;
  const CastDevice tv = make_device(CastProtocol::Airplay, "127.0.0.1:" + to_text_u((*receiver)->port()), "Den TV");
  f.add_device(tv);
  f.start_poller({.failing = 30000ms, .awaiting_start = 200ms, .playing = 500ms, .idle = 20000ms,
                  .poll_deadline = 3000ms});
  ASSERT_TRUE(f.run(f.hub->play(f.db, f.bus, tv.id, 1, 0, kServer, "cap")).ok());
  ASSERT_TRUE(wait_until([&] { return f.hub->snapshot().position_secs == 16.1; }, 10000ms, 20ms));

  const size_t before = (*receiver)->requests(0, 0ms).size();
  std::ofstream(silence).put('x');
  const auto silent_from = Clock::now();
  // A seek in the silence, and a poll that is still under way when it ends.
  auto seek = std::async(std::launch::async, [&] {
    return f.run(f.hub->control(f.db, f.bus, tv.id, CastControl{CastControl::Kind::Seek, 30.0}));
  });
  auto polled_in_silence = [&] {
    const auto all = (*receiver)->requests(0, 0ms);
    for (size_t i = before; i < all.size(); ++i)
      if (all[i].starts_with("GET /playback-info")) return true;
    return false;
  };
  ASSERT_TRUE(wait_until(polled_in_silence, 5000ms, 20ms));
  std::this_thread::sleep_until(silent_from + 6s);
  std::filesystem::remove(silence);

  // Past the end of every request sent in the silence (10 s each) and of a hold after it.
  const auto taps_until = Clock::now() + 9s;
  int taps = 0;
  while (Clock::now() < taps_until) {
    auto tapped = f.run(f.hub->control(f.db, f.bus, tv.id, CastControl{CastControl::Kind::Pause, 0.0}));
    EXPECT_TRUE(tapped.ok()) << "tap " << taps << ": " << tapped.error().text();
    ++taps;
    std::this_thread::sleep_for(250ms);
  }
  auto seeked = seek.get();
  ASSERT_FALSE(seeked.ok()) << "the seek was never answered";
  EXPECT_TRUE(seeked.error().no_answer) << seeked.error().text();
  EXPECT_FALSE(device_gate().unreachable_error(tv.id));
}

}  // namespace
}  // namespace vm::test
