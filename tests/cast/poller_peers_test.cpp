// The position poller and the renderer commands against scripted receivers on loopback:
// a playback that the television ended on its side, a television that went silent for
// a while and answers again, another sender's media taking the television over, Resume
// and a play from a resume point.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "cast/device_gate.h"
#include "cast/dlna/control.h"
#include "cast/poller.h"
#include "castv2/receiver_peer.h"
#include "core/text.h"
#include "global_state/blocking_pool.h"
#include "global_state/pool_sizes.h"
#include "hub_fixture.h"
#include "media/clips.h"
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
    // Known to play directly: a Chromecast is sent the file itself.
    exec("INSERT INTO movie (id, title, relative_path, place_id, playability) "
         "VALUES (1, 'Night Train', '/night.mkv', 1, 'direct')");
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
  // Movie 1 played on `device`, and a control of it.
  Result<CastState, CastError> play(const CastDevice& device) {
    return run(hub->play(db, bus, device.id, 1, 0, kServer, "cap"));
  }
  Result<CastState, CastError> control(const CastDevice& device, CastControl::Kind k, double value = 0.0) {
    return run(hub->control(db, bus, device.id, CastControl{k, value}));
  }
  // Movie 1 (1200 s) with a resume point of `resume`, played on `device`, followed by a
  // poller with `timings`.
  Result<CastState, CastError> play_from_resume_point(const CastDevice& device, double resume,
                                                      PollerTimings timings) {
    exec("UPDATE movie SET duration = 1200 WHERE id = 1");
    exec("INSERT INTO progress (movie_id, episode, position_secs) VALUES (1, 0, " + to_fixed(resume, 1) + ")");
    add_device(device);
    start_poller(timings);
    return play(device);
  }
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

double progress_secs(PeerFixture& f) {
  const std::string p = f.progress();
  return p.empty() ? -1.0 : std::stod(p);
}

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
  // Its two answers moved with the clock from 16.1: the second confirmed the start.
  EXPECT_GT(progress_secs(f), 16.1);
  EXPECT_LT(progress_secs(f), 18.0);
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
  ASSERT_TRUE(wait_until([&] { return f.hub->snapshot().position_secs >= 16.1; }, 10000ms, 20ms));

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

// A scripted television of any kind, with what it was sent as short texts: the DLNA
// action ("Seek {target}"), the AirPlay request line ("POST /play {Start-Position}") or
// the Cast media message type ("LOAD {currentTime}"); the polls are left out.
struct ScriptedTv {
  CastDevice device;
  std::unique_ptr<RecordingReceiver> http;
  std::unique_ptr<castv2::test::ReceiverPeer> cast;
  // Its words for pause, resume and load.
  std::string pause, resume, load;

  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    if (cast) {
      for (const auto& m : cast->received(0, 0ms)) {
        if (!m.contains("namespace") || m["namespace"] != "urn:x-cast:com.google.cast.media") continue;
        const auto data = nlohmann::json::parse(m["data"].get<std::string>());
        const std::string type = data.value("type", "");
        if (type == "GET_STATUS") continue;
        out.push_back(type == "LOAD" ? type + " " + to_fixed(data.value("currentTime", 0.0), 1) : type);
      }
      return out;
    }
    for (const std::string& r : http->requests(0, 0ms)) {
      if (device.protocol == CastProtocol::Dlna) {
        const size_t hash = r.find("#");
        if (hash == std::string::npos) continue;
        const std::string action = r.substr(hash + 1, r.find('"', hash) - hash - 1);
        if (action.starts_with("Get")) continue;
        std::string text = action;
        if (action == "Seek") {
          const size_t at = r.find("<Target>") + 8;
          text += " " + r.substr(at, r.find("</Target>") - at);
        }
        out.push_back(text);
        continue;
      }
      std::string line = r.substr(0, r.find(" HTTP/1.1"));
      if (line.starts_with("GET /playback-info")) continue;
      if (line == "POST /play") {
        const size_t at = r.find("Start-Position: ") + 16;
        line += " " + r.substr(at, r.find('\n', at) - at);
      }
      out.push_back(line);
    }
    return out;
  }
  size_t count(const std::string& command) const {
    const auto all = commands();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& c) {
      return c == command || c.starts_with(command + " ");
    }));
  }
};

// Chromecast: no takeover; the other two are taken over after a seek.
enum class TvKind { Dlna, Airplay, Chromecast, ChromecastIdleScreen, ChromecastOtherSender };

const char* tv_kind_name(TvKind k) {
  switch (k) {
    case TvKind::Dlna: return "dlna";
    case TvKind::Airplay: return "airplay";
    case TvKind::Chromecast: return "chromecast";
    case TvKind::ChromecastIdleScreen: return "chromecast-idle-screen";
    case TvKind::ChromecastOtherSender: return "chromecast-other-sender";
  }
  return "";
}

// Why the kind's television cannot run here, or "".
std::string tv_missing(TvKind k) {
  if (k == TvKind::Dlna || k == TvKind::Airplay) return RecordingReceiver::missing_requirement();
  return castv2::test::ReceiverPeer::missing_requirement(source_dir());
}

// A television whose playback follows the commands, and which another sender takes over
// a few polls after a seek (unless `args`, more options of the HTTP receiver, say
// otherwise).
Result<ScriptedTv> start_tv(TvKind k, std::vector<std::string> args = {}) {
  ScriptedTv tv;
  if (k == TvKind::Dlna || k == TvKind::Airplay) {
    // The receiver reads the first of an option: the caller's come first.
    std::vector<std::string> options = std::move(args);
    options.insert(options.end(), {"--takeover-after-scrub", "2"});
    if (k == TvKind::Dlna) options.push_back("--dlna");
    else options.insert(options.end(), {"--playing-polls", "1000000"});
    VM_TRY(tv.http, RecordingReceiver::start(options));
    if (k == TvKind::Dlna) {
      tv.device = make_device(CastProtocol::Dlna, tv.http->base_url() + "/desc.xml", "Den TV");
      tv.pause = "Pause", tv.resume = "Play", tv.load = "SetAVTransportURI";
    } else {
      tv.device = make_device(CastProtocol::Airplay, "127.0.0.1:" + to_text_u(tv.http->port()), "Den TV");
      tv.pause = "POST /rate?value=0.0", tv.resume = "POST /rate?value=1.0", tv.load = "POST /play";
    }
    return tv;
  }
  const char* script = k == TvKind::ChromecastIdleScreen  ? "idle_takeover"
                       : k == TvKind::ChromecastOtherSender ? "other_takeover"
                                                            : "follows";
  VM_TRY(tv.cast, castv2::test::ReceiverPeer::start(script, make_temp_dir("peer"), source_dir()));
  tv.device = make_device(CastProtocol::Chromecast, "127.0.0.1:" + to_text_u(tv.cast->port()), "Kitchen");
  tv.pause = "PAUSE", tv.resume = "PLAY", tv.load = "LOAD";
  return tv;
}

constexpr TvKind kAllKinds[] = {TvKind::Dlna, TvKind::Airplay, TvKind::ChromecastIdleScreen,
                                TvKind::ChromecastOtherSender};

// Someone else's video takes the television over after our seek to 300: the session
// ends, our resume point stays, and a pause afterwards reaches nothing of theirs.
TEST(PollerPeers, AnotherItemTakingOverEndsTheSessionAndKeepsOurPlace) {
  for (TvKind kind : kAllKinds) {
    SCOPED_TRACE(tv_kind_name(kind));
    if (auto why = tv_missing(kind); !why.empty()) GTEST_SKIP() << why;
    auto tv = start_tv(kind);
    ASSERT_TRUE(tv.ok()) << tv.error().chain();
    PeerFixture f;
    f.add_device(tv->device);
    f.start_poller(kQuick);
    auto played = f.run(f.hub->play(f.db, f.bus, tv->device.id, 1, 0, kServer, "cap"));
    ASSERT_TRUE(played.ok()) << played.error().text();
    ASSERT_TRUE(wait_until([&] { return f.hub->snapshot().position_secs > 0; }, 20000ms, 20ms));
    auto seek = f.run(f.hub->control(f.db, f.bus, tv->device.id, CastControl{CastControl::Kind::Seek, 300.0}));
    ASSERT_TRUE(seek.ok()) << seek.error().text();
    EXPECT_EQ(f.progress(), "300.0");  // the seek's target, before any poll

    expect_ended_event(f.ended_event(), tv->device.id);
    const double kept = progress_secs(f);
    EXPECT_GE(kept, 300.0);
    EXPECT_LT(kept, 310.0) << "another item's position was written";
    const CastState s = f.hub->snapshot();
    EXPECT_FALSE(s.movie_id);
    EXPECT_EQ(s.device_name, tv->device.name);

    auto paused = f.run(f.hub->control(f.db, f.bus, tv->device.id, CastControl{CastControl::Kind::Pause, 0.0}));
    ASSERT_FALSE(paused.ok());
    EXPECT_EQ(paused.error().text(), tv->device.name + " is playing something else");
    if (kind != TvKind::Airplay) {
      // The commands themselves aim at our media only, even without the hub (AirPlay's
      // receiver names nothing to tell).
      auto direct = f.run(send_device_command(tv->device, PauseCommand{}));
      EXPECT_FALSE(direct.ok());
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(tv->count(tv->pause), 0u);
    EXPECT_NEAR(progress_secs(f), kept, 0.001);
    // A stop only ends what was ours: nothing is sent.
    const size_t sent = tv->commands().size();
    EXPECT_TRUE(f.run(f.hub->control(f.db, f.bus, tv->device.id, CastControl{CastControl::Kind::Stop, 0.0})).ok());
    EXPECT_EQ(tv->commands().size(), sent);
  }
}

// Paused at 128, played again: the television resumes, no new load, and the resume point
// never falls below where it was paused.
TEST(PollerPeers, PlayOfThePausedTitleResumesIt) {
  for (TvKind kind : {TvKind::Dlna, TvKind::Airplay, TvKind::Chromecast}) {
    SCOPED_TRACE(tv_kind_name(kind));
    if (auto why = tv_missing(kind); !why.empty()) GTEST_SKIP() << why;
    auto tv = start_tv(kind, {"--takeover-after-scrub", "-1"});
    ASSERT_TRUE(tv.ok()) << tv.error().chain();
    PeerFixture f;
    f.add_device(tv->device);
    f.start_poller(kQuick);
    const auto play = [&] { return f.play(tv->device); };
    const auto control = [&](CastControl::Kind k, double v = 0.0) { return f.control(tv->device, k, v); };
    auto played = play();
    ASSERT_TRUE(played.ok()) << played.error().text();
    ASSERT_TRUE(wait_until([&] { return f.hub->snapshot().position_secs > 0; }, 20000ms, 20ms));
    ASSERT_TRUE(control(CastControl::Kind::Pause).ok());
    ASSERT_TRUE(control(CastControl::Kind::Seek, 128.0).ok());
    ASSERT_TRUE(wait_until([&] { return !f.hub->snapshot().playing; }, 10000ms, 20ms));

    const size_t before = tv->commands().size();
    auto resumed = play();
    ASSERT_TRUE(resumed.ok()) << resumed.error().text();
    EXPECT_TRUE(resumed->playing);
    EXPECT_DOUBLE_EQ(resumed->position_secs, 128.0);
    const std::vector<std::string> all = tv->commands();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              std::vector<std::string>{tv->resume});
    // A few polls later the resume point is still at or past the pause.
    double lowest = 1e9;
    const auto until = Clock::now() + 2s;
    while (Clock::now() < until) {
      lowest = std::min(lowest, progress_secs(f));
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(lowest, 128.0);
    EXPECT_TRUE(f.hub->snapshot().movie_id);
  }
}

// A title whose resume point is 600 (of 1200) is asked to start there, on every kind.
TEST(PollerPeers, NewPlayStartsAtTheResumePoint) {
  for (TvKind kind : {TvKind::Dlna, TvKind::Airplay, TvKind::Chromecast}) {
    SCOPED_TRACE(tv_kind_name(kind));
    if (auto why = tv_missing(kind); !why.empty()) GTEST_SKIP() << why;
    auto tv = start_tv(kind, {"--takeover-after-scrub", "-1", "--duration", "1200"});
    ASSERT_TRUE(tv.ok()) << tv.error().chain();
    PeerFixture f;
    auto played = f.play_from_resume_point(tv->device, 600.0, kQuick);
    ASSERT_TRUE(played.ok()) << played.error().text();
    EXPECT_DOUBLE_EQ(played->position_secs, 600.0);
    const std::string asked = kind == TvKind::Dlna      ? "Seek 0:10:00"
                              : kind == TvKind::Airplay ? "POST /play 0.500000"
                                                        : "LOAD 600.0";
    // DLNA seeks once its renderer shows our track playing, after the load answered.
    EXPECT_TRUE(wait_until([&] { return tv->count(asked) >= 1; }, 5000ms, 20ms))
        << testing::PrintToString(tv->commands());
    EXPECT_EQ(tv->count(asked), 1u) << testing::PrintToString(tv->commands());
    // A few polls later the resume point has not fallen (the DLNA track moves on from 600).
    if (kind == TvKind::Dlna)
      EXPECT_TRUE(wait_until([&] { return f.hub->snapshot().position_secs > 600.5; }, 10000ms, 20ms));
    else
      std::this_thread::sleep_for(1s);
    EXPECT_GE(progress_secs(f), 600.0);
  }
}

// Two episodes of 240 s as real files, for the probe a play makes of an episode's file.
void add_series(PeerFixture& f) {
  const std::string one = clip({.file_name = "ep one.mkv", .seconds = 240, .size = "160x90"});
  clip({.file_name = "ep two.mkv", .seconds = 240, .size = "160x90"});
  const std::string folder = one.substr(0, one.rfind('/'));
  const std::string parent = folder.substr(0, folder.rfind('/'));
  f.exec("INSERT INTO place (id, path) VALUES (2, '" + parent + "')");
  f.exec("INSERT INTO movie (id, title, relative_path, place_id, children_json) VALUES (2, 'The Show', '" +
         folder.substr(parent.size()) + "', 2, '[\"/ep one.mkv\", \"/ep two.mkv\"]')");
}

// An episode stopped at 200 of its 240 s starts there on a receiver that, as real ones
// do, opens the file only after answering /play, showing the previous video meanwhile and
// dropping a scrub: the start goes out as a fraction of the episode, a scrub only once our
// file is open, and the resume point never falls below 200.
TEST(PollerPeers, AirplayEpisodeStartsAtItsResumePoint) {
  if (auto why = RecordingReceiver::missing_requirement(); !why.empty()) GTEST_SKIP() << why;
  VM_REQUIRE_PROGRAM("ffmpeg");
  VM_REQUIRE_PROGRAM("ffprobe");
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool scrubs;  // the start needs a scrub
  } receivers[] = {
      {"opens at once", {}, false},
      {"opens late", {"--opens-after", "1500"}, false},
      {"opens late at 0 whatever it was asked", {"--opens-after", "1500", "--ignore-start-position"}, true},
  };
  for (const auto& r : receivers) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"--takeover-after-scrub", "-1", "--duration", "240"});
    auto tv = start_tv(TvKind::Airplay, args);
    ASSERT_TRUE(tv.ok()) << tv.error().chain();
    PeerFixture f;
    add_series(f);
    f.exec("INSERT INTO progress (movie_id, episode, position_secs) VALUES (2, 1, 200)");
    f.add_device(tv->device);
    f.start_poller(kQuick);
    auto played = f.run(f.hub->play(f.db, f.bus, tv->device.id, 2, 1, kServer, "cap"));
    ASSERT_TRUE(played.ok()) << played.error().text();
    EXPECT_DOUBLE_EQ(played->position_secs, 200.0);
    // The start as a fraction of the probed file (240 s and a few milliseconds).
    const auto commands = tv->commands();
    ASSERT_FALSE(commands.empty());
    ASSERT_TRUE(commands[0].starts_with("POST /play ")) << commands[0];
    EXPECT_NEAR(std::stod(commands[0].substr(11)) * 240.0, 200.0, 0.1) << commands[0];
    EXPECT_EQ(tv->count("POST /play"), 1u) << testing::PrintToString(commands);
    EXPECT_EQ(tv->count("POST /scrub?position=200.000"), r.scrubs ? 1u : 0u) << testing::PrintToString(tv->commands());
    EXPECT_EQ(tv->http->log_text().find("scrub dropped"), std::string::npos);

    double lowest = 1e9;
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
      const std::string p = f.query("SELECT position_secs FROM progress WHERE movie_id = 2 AND episode = 1");
      lowest = std::min(lowest, p.empty() ? -1.0 : std::stod(p));
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(lowest, 200.0);
    const CastState s = f.hub->snapshot();
    EXPECT_EQ(s.movie_id, 2) << "the previous video's answers ended the session";
    EXPECT_GT(s.position_secs, 200.5);
    EXPECT_LT(s.position_secs, 210.0);
  }
}

// A renderer that accepts the new title's URI and answers its Play with 500: whether it
// started the new title or not, neither title's position is written to the other.
TEST(PollerPeers, DlnaPlayFailingAfterTheUriWasAccepted) {
  if (auto why = RecordingReceiver::missing_requirement(); !why.empty()) GTEST_SKIP() << why;
  for (bool starts : {true, false}) {
    SCOPED_TRACE(starts ? "it starts the new title" : "it does not start it");
    auto tv = start_tv(TvKind::Dlna, {"--takeover-after-scrub", "-1", "--play-status", "500", "--play-starts",
                                      starts ? "1" : "0"});
    ASSERT_TRUE(tv.ok()) << tv.error().chain();
    PeerFixture f;
    f.exec("INSERT INTO movie (id, title, relative_path, place_id) VALUES (2, 'Second', '/second.mkv', 1)");
    f.add_device(tv->device);
    f.start_poller(kQuick);
    ASSERT_TRUE(f.run(f.hub->play(f.db, f.bus, tv->device.id, 1, 0, kServer, "cap")).ok());
    ASSERT_TRUE(f.run(f.hub->control(f.db, f.bus, tv->device.id, CastControl{CastControl::Kind::Seek, 300.0})).ok());
    ASSERT_TRUE(wait_until([&] { return f.hub->snapshot().position_secs > 300.5; }, 10000ms, 20ms));

    auto second = f.run(f.hub->play(f.db, f.bus, tv->device.id, 2, 0, kServer, "cap"));
    const auto progress_of = [&](int movie) {
      const std::string p = f.query("SELECT position_secs FROM progress WHERE movie_id = " + to_text(movie));
      return p.empty() ? -1.0 : std::stod(p);
    };
    if (starts) {
      // It plays the new title: the session is the new title's from now on.
      ASSERT_TRUE(second.ok()) << second.error().text();
      ASSERT_TRUE(wait_until([&] { return progress_of(2) > 0; }, 10000ms, 20ms));
      EXPECT_LT(progress_of(2), 60.0);
      EXPECT_EQ(f.hub->snapshot().movie_id, 2);
    } else {
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error().text(), "Play -> HTTP 500 Internal Server Error");
      // The renderer holds the new URI, not ours: the old session ends without a write.
      expect_ended_event(f.ended_event(), tv->device.id);
      EXPECT_EQ(progress_of(2), -1.0);
    }
    EXPECT_GE(progress_of(1), 300.0);
    EXPECT_LT(progress_of(1), 310.0);
  }
}


// The start-point timings scaled down for one test, restored after it.
struct ScaledDlnaStart {
  DlnaStartTimings kept = dlna_start_timings();
  ScaledDlnaStart() {
    set_dlna_start_timings(
        {.check = 150ms, .settle = 500ms, .start_wait = 8000ms, .attempts = 6, .open_limit = 6000ms});
  }
  ~ScaledDlnaStart() { set_dlna_start_timings(kept); }
};

// Polls quickly, and a start with no sign of life for 2.5 s could not play.
const PollerTimings kQuickStart{.failing = 30000ms, .awaiting_start = 100ms, .playing = 200ms, .idle = 20000ms,
                                .poll_deadline = 3000ms, .load_start = 2500ms};

// The lowest resume point written while `until` is false, sampled every 20 ms.
template <class Until>
double lowest_progress_until(PeerFixture& f, Until until, std::chrono::milliseconds limit) {
  double lowest = 1e9;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end && !until()) {
    lowest = std::min(lowest, progress_secs(f));
    std::this_thread::sleep_for(20ms);
  }
  return lowest;
}

// A title with a resume point of 300 cast onto a renderer that is playing another item,
// for each way renderers open a file: it starts within a few seconds of 300, becomes and
// stays ours, and its resume point never falls below 300 before playback passes it.
TEST(PollerPeers, DlnaStartsAtTheResumePointHoweverTheRendererOpens) {
  if (auto why = RecordingReceiver::missing_requirement(); !why.empty()) GTEST_SKIP() << why;
  const ScaledDlnaStart scaled;
  struct Mode {
    const char* name;
    std::vector<std::string> args;
  } const modes[] = {
      {"switches at once", {"--mode", "instant"}},
      {"the previous item, then ours at its old time, then 0:00; an early seek dropped", {"--mode", "kodi"}},
      {"plays at once, learns the duration late; an early seek lost", {"--mode", "gmediarender"}},
      {"refuses a seek with 701 while opening", {"--mode", "refuses_seek"}},
      // Longer than the load limit: TRANSITIONING with our track is still loading.
      {"TRANSITIONING longer than the load limit", {"--mode", "slow", "--transitioning-ms", "4000"}},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    std::vector<std::string> args = mode.args;
    args.insert(args.end(), {"--previous", "--duration", "1200", "--takeover-after-scrub", "-1"});
    auto tv = start_tv(TvKind::Dlna, args);
    ASSERT_TRUE(tv.ok()) << tv.error().chain();
    PeerFixture f;
    auto played = f.play_from_resume_point(tv->device, 300.0, kQuickStart);
    ASSERT_TRUE(played.ok()) << played.error().text();

    const auto near_start = [&] {
      const CastState s = f.hub->snapshot();
      return s.movie_id && s.position_secs >= 295.0 && s.position_secs <= 310.0 && progress_secs(f) > 300.5;
    };
    const double lowest = lowest_progress_until(f, near_start, 15000ms);
    ASSERT_TRUE(near_start()) << "at " << f.hub->snapshot().position_secs << ", progress " << f.progress() << "; "
                              << testing::PrintToString(tv->commands());
    EXPECT_GE(lowest, 300.0);
    // Ours, and it stays ours.
    std::this_thread::sleep_for(1s);
    const CastState s = f.hub->snapshot();
    EXPECT_EQ(s.movie_id, 1);
    EXPECT_TRUE(s.playing);
    EXPECT_GE(progress_secs(f), 300.0);
  }
}

// A renderer playing another title is given a file it cannot decode: it answers PLAYING
// with our TrackURI at the other title's time, frozen. The pages hear that it could not
// play the title, and no resume point moves.
TEST(PollerPeers, DlnaFileTheRendererCannotDecode) {
  if (auto why = RecordingReceiver::missing_requirement(); !why.empty()) GTEST_SKIP() << why;
  const ScaledDlnaStart scaled;
  auto tv = start_tv(TvKind::Dlna, {"--mode", "undecodable", "--previous", "--takeover-after-scrub", "-1"});
  ASSERT_TRUE(tv.ok()) << tv.error().chain();
  PeerFixture f;
  f.exec("INSERT INTO movie (id, title, relative_path, place_id) VALUES (2, 'Second', '/second.mkv', 1)");
  f.exec("INSERT INTO progress (movie_id, episode, position_secs) VALUES (1, 0, 600), (2, 0, 45)");
  f.add_device(tv->device);
  f.start_poller(kQuickStart);
  ASSERT_TRUE(f.run(f.hub->play(f.db, f.bus, tv->device.id, 1, 0, kServer, "cap")).ok());

  std::string failed;
  const auto ended = [&] {
    for (auto& e : f.events())
      if (e.find("\"error\":") != std::string::npos) failed = std::move(e);
    return !failed.empty();
  };
  ASSERT_TRUE(wait_until(ended, 15000ms, 20ms)) << testing::PrintToString(tv->commands());
  EXPECT_NE(failed.find("\"error\":\"Den TV could not play this title\""), std::string::npos) << failed;
  EXPECT_NE(failed.find("\"movieId\":null"), std::string::npos) << failed;
  EXPECT_EQ(f.query("SELECT group_concat(movie_id || ':' || position_secs, ' ') FROM "
                    "(SELECT * FROM progress ORDER BY movie_id)"),
            "1:600.0 2:45.0");
}

// Paused, then the renderer was stopped behind our back: Resume plays the title anew from
// its resume point instead of restarting it at 0.
TEST(PollerPeers, DlnaResumeOfARendererStoppedMeanwhilePlaysFromTheResumePoint) {
  if (auto why = RecordingReceiver::missing_requirement(); !why.empty()) GTEST_SKIP() << why;
  const ScaledDlnaStart scaled;
  auto tv = start_tv(TvKind::Dlna, {"--takeover-after-scrub", "-1", "--duration", "1200"});
  ASSERT_TRUE(tv.ok()) << tv.error().chain();
  PeerFixture f;
  f.add_device(tv->device);
  f.start_poller(kQuick);
  ASSERT_TRUE(f.play(tv->device).ok());
  ASSERT_TRUE(wait_until([&] { return f.hub->snapshot().position_secs > 0; }, 20000ms, 20ms));
  ASSERT_TRUE(f.control(tv->device, CastControl::Kind::Pause).ok());
  ASSERT_TRUE(f.control(tv->device, CastControl::Kind::Seek, 128.0).ok());
  ASSERT_TRUE(wait_until([&] { return !f.hub->snapshot().playing; }, 10000ms, 20ms));
  ASSERT_TRUE(f.run(send_device_command(tv->device, StopCommand{})).ok());

  const size_t before = tv->commands().size();
  auto resumed = f.play(tv->device);
  ASSERT_TRUE(resumed.ok()) << resumed.error().text();
  EXPECT_DOUBLE_EQ(resumed->position_secs, 128.0);
  const auto past = [&] { return f.hub->snapshot().position_secs > 128.5 && progress_secs(f) > 128.5; };
  EXPECT_GE(lowest_progress_until(f, past, 10000ms), 128.0);
  ASSERT_TRUE(past()) << testing::PrintToString(tv->commands());
  const std::vector<std::string> all = tv->commands();
  const std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_GE(after.size(), 3u) << testing::PrintToString(after);
  EXPECT_EQ(after[0], "SetAVTransportURI");
  EXPECT_EQ(after[1], "Play");
  EXPECT_EQ(after[2], "Seek 0:02:08");
}

}  // namespace
}  // namespace vm::test
