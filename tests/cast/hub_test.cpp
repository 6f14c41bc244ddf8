/*
 * Drives the cast hub through whole operations and checks every visible effect of each: the
 * result, the session, the commands sent, the published event, the session generation and the
 * stored progress. Operations are kept as small callables in tables, so that one loop can run them
 * against a fixture. The first scenario is a single long sequence over one hub, in which each step
 * builds on the one before. The later tests hold a load open, first with a fake commander and then
 * with a receiver on the wire, and let another operation overtake it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cast/dlna/control.h"
#include "hub_fixture.h"
#include "recording_receiver.h"
#include "support/wait.h"

namespace vm {
namespace {

using test::HubFixture;
using test::make_device;

const SocketAddrV4 kServer{.ip = Ipv4{.host_order = (10u << 24) | 5}, .port = 6600};  // 10.0.0.5:6600
const std::string kCap = "media-cap";
const std::string kDlna = "dlna:http://10.0.0.9:49152/desc.xml";
const std::string kAirplay = "airplay:10.0.0.8:7000";
const std::string kChromecast = "chromecast:10.0.0.7:8009";

// Expected sessions go through the same serializer as the real ones, so these tests compare field
// values and do not pin down the JSON layout. The initializer is positional and depends on the
// order of CastState's fields.
std::string state_json(std::optional<std::string> device, std::optional<std::string> name,
                       std::optional<int64_t> movie, int64_t episode, std::optional<std::string> title, bool playing,
                       double position, double volume, std::optional<std::string> mode) {
  CastState s{std::move(device), std::move(name), movie, episode, std::move(title), playing, position, volume,
              std::move(mode)};
  return cast_state_json(s);
}

// The three movies cover different paths: a single file whose name needs percent-encoding, a
// series with two episodes, and a row without a title. None of the files has to exist for the
// direct plays below.
void fill_catalog(HubFixture& f) {
  f.exec("INSERT INTO place (id, path) VALUES (1, '/srv/films')");
  f.exec("INSERT INTO movie (id, title, relative_path, place_id) VALUES (1, 'Night Train', '/Night Train #1.mkv', 1)");
  f.exec("INSERT INTO movie (id, title, relative_path, place_id, children_json) "
         "VALUES (2, 'The Show', '/The Show', 1, '[\"/s01e01.mkv\",\"/s01e02.mkv\"]')");
  f.exec("INSERT INTO movie (id, title, relative_path, place_id) VALUES (3, NULL, '/untitled.mp4', 1)");
  f.add_device(make_device(CastProtocol::Dlna, "http://10.0.0.9:49152/desc.xml", "Living room"));
  f.add_device(make_device(CastProtocol::Airplay, "10.0.0.8:7000", "Bedroom"));
  f.add_device(make_device(CastProtocol::Chromecast, "10.0.0.7:8009", "Kitchen"));
}

// Nothing runs when an Op is built. The operation is created only when run is called with a
// fixture, so tables can be filled first and each case can use a hub of its own.
struct Op {
  std::function<boost::asio::awaitable<Result<CastState, CastError>>(HubFixture&)> run;
  bool wakes_poller = false;  // a play, and a pause (the poller reads the paused renderer)
};

// This lambda is itself a coroutine and reads the id from its closure, so the Op has to stay alive
// until the operation has finished. The tables that hold the Ops outlive the runs.
Op select(std::string id) {
  return {[id](HubFixture& f) -> boost::asio::awaitable<Result<CastState, CastError>> {
    co_return f.hub->select(f.bus, id);
  }};
}
// A false server argument passes no address at all, which is how the hub learns that the LAN
// server is not running.
Op play(std::string id, int64_t movie, int64_t episode, bool server = true) {
  return {[=](HubFixture& f) {
            return f.hub->play(f.db, f.bus, id, movie, episode, server ? std::optional(kServer) : std::nullopt, kCap);
          },
          true};
}
// The value counts for a seek, in seconds, and for a volume, as a level; the pause and stop steps
// leave it at 0.
Op control(std::string id, CastControl::Kind kind, double value = 0.0) {
  return {[=](HubFixture& f) { return f.hub->control(f.db, f.bus, id, CastControl{.kind = kind, .value = value}); },
          true};
}

struct Step {
  const char* name;
  Op op;
  std::optional<CastError> refusal;   // what the renderer answers
  std::string error;                  // the CastError's route JSON, "" on success
  std::string session;                // the session afterwards
  std::vector<std::string> commands;  // what reached the renderers
  std::string progress;               // "movie,episode,position" rows afterwards
  bool ends_anyway = false;           // a failure that still publishes (a stop nobody answered)
};

// Uses a bare hub without the fixture, since none of these calls sends a command or needs the
// io_context.
TEST(CastHub, StartsIdleAndLooksDevicesUpByCopy) {
  CastHub hub;
  const CastState idle = hub.snapshot();
  EXPECT_EQ(idle, CastState{});
  // The volume starts at full, not at zero, so a first play that never sets it reports 1.0.
  EXPECT_EQ(idle.volume, 1.0);
  EXPECT_FALSE(idle.device_id || idle.device_name || idle.movie_id || idle.title || idle.mode);
  EXPECT_FALSE(hub.wake().wait(std::chrono::milliseconds(0))) << "no stored wake-up at creation";

  auto missing = hub.find_device("dlna:nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "device not found: dlna:nowhere");

  hub.add_device(CastDevice{.id = "chromecast:10.0.0.8:8009",
                            .name = "Kitchen",
                            .protocol = CastProtocol::Chromecast,
                            .address = "10.0.0.8:8009"});
  auto found = hub.find_device("chromecast:10.0.0.8:8009");
  ASSERT_TRUE(found.ok());
  found->name = "changed";
  EXPECT_EQ(hub.find_device("chromecast:10.0.0.8:8009")->name, "Kitchen") << "a copy, not the registry's record";

  // Replacing the session must raise the generation, because that number is how work begun earlier
  // finds out that its result is stale.
  const uint64_t generation = hub.session_view().generation;
  hub.replace_session(CastState{.playing = true});
  EXPECT_TRUE(hub.snapshot().playing);
  EXPECT_GT(hub.session_view().generation, generation) << "a poll started before must not apply";
}

// One scenario through every operation: each step's result, the session after it, the
// renderer commands, exactly one event per success and none per failure, the wake-up
// only after a play or a pause, and the resume rows.
TEST(CastHub, OperationsInSequence) {
  HubFixture f;
  fill_catalog(f);
  using K = CastControl::Kind;
  const std::string initial = state_json({}, {}, {}, 0, {}, false, 0.0, 1.0, {});
  // The space becomes %20 and "#" becomes %23, while the slashes of the path stay. An unescaped
  // "#" would start a fragment and cut off the rest of the file name.
  const std::string url1 = "http://10.0.0.5:6600/cast-media/media-cap/srv/films/Night%20Train%20%231.mkv";
  const std::string train = state_json(kDlna, "Living room", 1, 0, "Night Train", true, 0.0, 1.0, "direct");
  const CastError refused = CastError::protocol("SetAVTransportURI -> HTTP 500 Internal Server Error");
  // Covers the long stretch of steps in which only the playing flag, the position and the volume
  // change.
  auto train_at = [&](bool playing, double pos, double vol) {
    return state_json(kDlna, "Living room", 1, 0, "Night Train", playing, pos, vol, "direct");
  };
  // The order of the steps is part of the test, because session, volume and progress rows carry
  // over. Out-of-range values are sent as given and clamped only in the session: 1.7 goes to the
  // renderer, 1.0 is stored. The stored volume of 0.0 then survives every stop, select and later
  // play. Positions persist likewise: the seek to 42 writes the row "1,0,42.0", the stop keeps it,
  // and the next play of that movie loads "from 42". Inserting or moving a step means revising the
  // expectations of those after it.
  const Step steps[] = {
      {"select of an unknown id", select("dlna:nope"), {}, R"({"kind":"deviceNotFound","id":"dlna:nope"})", initial,
       {}, ""},
      {"play: the device comes before the server", play("dlna:nope", 1, 0, false), {},
       R"({"kind":"deviceNotFound","id":"dlna:nope"})", initial, {}, ""},
      {"play without the LAN server", play(kDlna, 1, 0, false), {}, R"({"kind":"serverNotRunning"})", initial, {}, ""},
      {"play of a missing movie", play(kDlna, 99, 0), {}, R"({"kind":"movieNotFound","id":99})", initial, {}, ""},
      {"play of an episode past the list", play(kDlna, 2, 3), {},
       R"({"kind":"episodeNotFound","movieId":2,"episode":3})", initial, {}, ""},
      {"play of a single file with a space and #", play(kDlna, 1, 0), {}, "", train,
       {kDlna + " Load " + url1 + " Night Train"}, ""},
      {"a seek is the resume point at once", control(kDlna, K::Seek, 95.5), {}, "", train_at(true, 95.5, 1.0),
       {kDlna + " Seek 95.5"}, "1,0,95.5"},
      {"volume 0.35", control(kDlna, K::Volume, 0.35), {}, "", train_at(true, 95.5, 0.35), {kDlna + " Volume 0.35"},
       "1,0,95.5"},
      {"volume above 1 is stored as 1", control(kDlna, K::Volume, 1.7), {}, "", train_at(true, 95.5, 1.0),
       {kDlna + " Volume 1.7"}, "1,0,95.5"},
      {"volume below 0 is stored as 0", control(kDlna, K::Volume, -0.2), {}, "", train_at(true, 95.5, 0.0),
       {kDlna + " Volume -0.2"}, "1,0,95.5"},
      {"pause", control(kDlna, K::Pause), {}, "", train_at(false, 95.5, 0.0), {kDlna + " Pause"}, "1,0,95.5"},
      {"a refused pause changes nothing", control(kDlna, K::Pause), refused,
       R"({"kind":"protocol","message":"SetAVTransportURI -> HTTP 500 Internal Server Error"})",
       train_at(false, 95.5, 0.0), {kDlna + " Pause"}, "1,0,95.5"},
      {"a refused load changes nothing", play(kAirplay, 3, 0), refused,
       R"({"kind":"protocol","message":"SetAVTransportURI -> HTTP 500 Internal Server Error"})",
       train_at(false, 95.5, 0.0), {kAirplay + " Load http://10.0.0.5:6600/cast-media/media-cap/srv/films/untitled.mp4 Velmarin"},
       "1,0,95.5"},
      {"a negative seek is sent as asked and stored as 0", control(kDlna, K::Seek, -5), {}, "",
       train_at(false, 0.0, 0.0), {kDlna + " Seek -5"}, "1,0,0.0"},
      {"seek to 42 while paused", control(kDlna, K::Seek, 42), {}, "", train_at(false, 42.0, 0.0),
       {kDlna + " Seek 42"}, "1,0,42.0"},
      {"playing the paused title resumes it where it is", play(kDlna, 1, 0), {}, "", train_at(true, 42.0, 0.0),
       {kDlna + " Resume"}, "1,0,42.0"},
      {"pause again", control(kDlna, K::Pause), {}, "", train_at(false, 42.0, 0.0), {kDlna + " Pause"}, "1,0,42.0"},
      {"stop writes the last position", control(kDlna, K::Stop), {}, "", state_json({}, {}, {}, 0, {}, false, 0.0, 0.0, {}),
       {kDlna + " Stop"}, "1,0,42.0"},
      {"a new play of a title stopped at 42 starts there", play(kDlna, 1, 0), {}, "", train_at(true, 42.0, 0.0),
       {kDlna + " Load " + url1 + " Night Train from 42"}, "1,0,42.0"},
      {"a series with episode 0 plays its first file as episode 1", play(kAirplay, 2, 0), {}, "",
       state_json(kAirplay, "Bedroom", 2, 1, "The Show", true, 0.0, 0.0, "direct"),
       {kAirplay + " Load http://10.0.0.5:6600/cast-media/media-cap/srv/films/The%20Show/s01e01.mkv The Show"},
       "1,0,42.0"},
      {"select while casting keeps episode and volume", select(kChromecast), {}, "",
       state_json(kChromecast, "Kitchen", {}, 1, {}, false, 0.0, 0.0, {}), {}, "1,0,42.0"},
      {"the second episode", play(kDlna, 2, 2), {}, "",
       state_json(kDlna, "Living room", 2, 2, "The Show", true, 0.0, 0.0, "direct"),
       {kDlna + " Load http://10.0.0.5:6600/cast-media/media-cap/srv/films/The%20Show/s01e02.mkv The Show"},
       "1,0,42.0"},
      {"seek 600", control(kDlna, K::Seek, 600), {}, "",
       state_json(kDlna, "Living room", 2, 2, "The Show", true, 600.0, 0.0, "direct"), {kDlna + " Seek 600"},
       "1,0,42.0;2,2,600.0"},
      {"stop through another renderer ends the session all the same", control(kAirplay, K::Stop), {}, "",
       state_json({}, {}, {}, 0, {}, false, 0.0, 0.0, {}), {kAirplay + " Stop"}, "1,0,42.0;2,2,600.0"},
      {"stop with nothing loaded writes nothing", control(kDlna, K::Stop), {}, "",
       state_json({}, {}, {}, 0, {}, false, 0.0, 0.0, {}), {kDlna + " Stop"}, "1,0,42.0;2,2,600.0"},
      {"a movie without a title", play(kDlna, 3, 0), {}, "",
       state_json(kDlna, "Living room", 3, 0, "Velmarin", true, 0.0, 0.0, "direct"),
       {kDlna + " Load http://10.0.0.5:6600/cast-media/media-cap/srv/films/untitled.mp4 Velmarin"},
       "1,0,42.0;2,2,600.0"},
      {"control of a device the last discovery did not see", control("airplay:10.9.9.9:7000", K::Pause), {},
       R"({"kind":"deviceNotFound","id":"airplay:10.9.9.9:7000"})",
       state_json(kDlna, "Living room", 3, 0, "Velmarin", true, 0.0, 0.0, "direct"), {}, "1,0,42.0;2,2,600.0"},
      {"seek 12", control(kDlna, K::Seek, 12), {}, "",
       state_json(kDlna, "Living room", 3, 0, "Velmarin", true, 12.0, 0.0, "direct"), {kDlna + " Seek 12"},
       "1,0,42.0;2,2,600.0;3,0,12.0"},
      {"a stop the renderer refuses changes nothing", control(kDlna, K::Stop), refused,
       R"({"kind":"protocol","message":"SetAVTransportURI -> HTTP 500 Internal Server Error"})",
       state_json(kDlna, "Living room", 3, 0, "Velmarin", true, 12.0, 0.0, "direct"), {kDlna + " Stop"},
       "1,0,42.0;2,2,600.0;3,0,12.0"},
      {"a stop nobody answered ends the session, keeps the position and still fails", control(kDlna, K::Stop),
       CastError::no_answer_from("Stop: Connection refused"),
       R"({"kind":"protocol","message":"Stop: Connection refused"})", state_json({}, {}, {}, 0, {}, false, 0.0, 0.0, {}),
       {kDlna + " Stop"}, "1,0,42.0;2,2,600.0;3,0,12.0", true},
      {"any other command nobody answered changes nothing", control(kDlna, K::Pause),
       CastError::no_answer_from("Pause: Connection refused"),
       R"({"kind":"protocol","message":"Pause: Connection refused"})", state_json({}, {}, {}, 0, {}, false, 0.0, 0.0, {}),
       {kDlna + " Pause"}, "1,0,42.0;2,2,600.0;3,0,12.0"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Set on every pass, also to nullopt, so that a refusal from one step does not leak into the
    // next.
    f.commander->refuse_with(s.refusal);
    const uint64_t generation_before = f.hub->session_view().generation;
    Result<CastState, CastError> r = f.run(s.op.run(f));
    const bool ok = r.ok();
    EXPECT_EQ(ok ? "" : r.error().json(), s.error);
    const std::string after = cast_state_json(f.hub->snapshot());
    EXPECT_EQ(after, s.session);
    if (ok) {
      // The state handed back to the caller must be the one now stored, not an earlier or partial
      // version of it.
      EXPECT_EQ(cast_state_json(*r), after);
    }
    EXPECT_EQ(f.commander->take(), s.commands);
    const std::vector<std::string> events = f.events();
    if (ok || s.ends_anyway) {
      // Stops the test if the count is wrong, since the next line reads the first element.
      ASSERT_EQ(events.size(), 1u);
      // The event is the session's JSON with a type field put in front. Dropping the first
      // character removes the opening brace, which the prefix already supplies.
      EXPECT_EQ(events[0], "{\"type\":\"cast\"," + after.substr(1));
      EXPECT_GT(f.hub->session_view().generation, generation_before);
    } else {
      EXPECT_TRUE(events.empty());
      // A failed operation must leave the generation alone, or a poll already under way would be
      // discarded for nothing.
      EXPECT_EQ(f.hub->session_view().generation, generation_before);
    }
    EXPECT_EQ(f.hub->wake().wait(std::chrono::milliseconds(0)), ok && s.op.wakes_poller);
    // Gives all rows as one string in a fixed order, for example "1,0,42.0;2,2,600.0". One decimal
    // is printed so that whole seconds compare reliably, and coalesce turns the NULL of an empty
    // table into an empty string.
    EXPECT_EQ(f.query("SELECT coalesce(group_concat(row, ';'), '') FROM (SELECT movie_id || ',' || episode || ',' || "
                      "printf('%.1f', position_secs) AS row FROM progress ORDER BY movie_id, episode)"),
              s.progress);
  }
}

// Holds the first load until released; a load with a Play step asks whether it is still
// current before it (as DLNA does), one without plays by itself (Chromecast, AirPlay).
class HeldLoadCommander final : public DeviceCommander {
 public:
  explicit HeldLoadCommander(bool play_step) : play_step_(play_step) {}

  boost::asio::awaitable<CastOutcome> send(CastDevice device, DeviceCommand command) override {
    const auto* load = std::get_if<LoadCommand>(&command);
    // Everything but a load is recorded and answered at once, so a stop can get through while the
    // first load is still held.
    if (!load) {
      record(test::describe_command(device.id, command));
      co_return CastOutcome{};
    }
    record(device.id + " Load " + load->title);
    // The exchange lets just one load in, so a second play during the hold completes without
    // waiting for the release.
    if (!held_.exchange(true)) {
      ++loads_held_;
      boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
      // Waiting on a timer hands the thread back between checks. A blocking wait would occupy one
      // of the fixture's two io threads for as long as the load is held.
      while (!released_) {
        tick.expires_after(std::chrono::milliseconds(2));
        co_await tick.async_wait(boost::asio::use_awaitable);
      }
    }
    if (play_step_) {
      // The question is asked after the hold and directly before the Play, so an operation that
      // came in between is noticed. A load without a check attached is treated as current.
      if (load->still_current && !load->still_current()) co_return fail(CastError::protocol(kSupersededPlay));
      record(device.id + " Play");
    }
    co_return CastOutcome{};
  }

  void release() { released_ = true; }
  bool holding() const { return loads_held_ > 0; }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(line));
  }

  const bool play_step_;
  // These flags are set and read from both the test's thread and the io threads, hence atomics;
  // the list of lines has its own mutex.
  std::atomic<bool> held_{false}, released_{false};
  std::atomic<int> loads_held_{0};
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

struct SupersedeCase {
  const char* name;
  bool play_step;
  Op interrupt;  // runs while the first play's load is held
  std::vector<std::string> commands;
  std::string session;
};

// A play that a later stop, select or play overtook while its load was under way never
// starts playback for good and never writes the session.
TEST(CastHub, SupersededPlayLeavesNoPlayback) {
  using K = CastControl::Kind;
  const std::string empty = state_json({}, {}, {}, 0, {}, false, 0.0, 1.0, {});
  // With no Play step the renderer starts by itself, so the overtaken play has to send a Stop of
  // its own afterwards. That is the second Stop in the second case and the only one in the select
  // case, as a select sends nothing. In the last case the newer play owns the same renderer, and a
  // Stop from the older one would end it, so none is expected.
  const SupersedeCase cases[] = {
      {"a stop during a load with a Play step: no Play", true, control(kDlna, K::Stop),
       {kDlna + " Load Night Train", kDlna + " Stop"}, empty},
      {"a stop during a load that plays by itself: stopped again", false, control(kDlna, K::Stop),
       {kDlna + " Load Night Train", kDlna + " Stop", kDlna + " Stop"}, empty},
      {"a select elsewhere during the load: the renderer is stopped", false, select(kChromecast),
       {kDlna + " Load Night Train", kDlna + " Stop"}, state_json(kChromecast, "Kitchen", {}, 0, {}, false, 0.0, 1.0, {})},
      {"a later play to the same renderer is not stopped by the first", false, play(kDlna, 3, 0),
       {kDlna + " Load Night Train", kDlna + " Load Velmarin"},
       state_json(kDlna, "Living room", 3, 0, "Velmarin", true, 0.0, 1.0, "direct")},
  };
  for (const SupersedeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh hub, so the session starts empty and the volume at 1.0.
    HubFixture f;
    fill_catalog(f);
    auto held = std::make_shared<HeldLoadCommander>(c.play_step);
    f.hub->use_commander(held);
    // The result is wrapped in an optional because the spawned task needs a value that can be
    // default-constructed. co_spawn keeps the callable itself alive while it runs, so the captured
    // reference stays readable.
    auto first = [&f]() -> boost::asio::awaitable<std::optional<Result<CastState, CastError>>> {
      co_return co_await play(kDlna, 1, 0).run(f);
    };
    auto first_done = boost::asio::co_spawn(f.io, std::move(first), boost::asio::use_future);
    // Waits until the load is really inside the commander. Without this the interrupting operation
    // could run first, and the play would then overtake it instead.
    ASSERT_TRUE(test::wait_until([&] { return held->holding(); }, std::chrono::seconds(5), std::chrono::milliseconds(1)));
    (void)f.run(c.interrupt.run(f));
    // Released only once the interruption has finished, which makes the order of the commands the
    // same on every run.
    held->release();
    ASSERT_EQ(first_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = *first_done.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().json(), R"({"kind":"protocol","message":"superseded by a later cast operation"})");
    EXPECT_EQ(held->take(), c.commands);
    // The session belongs to the interrupting operation alone; the overtaken play must not have
    // written its own title or position over it.
    EXPECT_EQ(cast_state_json(f.hub->snapshot()), c.session);
  }
}

// The same order against a renderer on the wire whose SetAVTransportURI takes 1.5 s:
// the stop waits in the device's queue until the load's step is answered, and no Play
// ever follows.
TEST(CastHub, StopDuringASlowRendererLoadSendsNoPlay) {
  const std::string missing = test::RecordingReceiver::missing_requirement();
  if (!missing.empty()) GTEST_SKIP() << missing;
  // The description offers AVTransport with a relative control URL, and the receiver delays its
  // answer to SetAVTransportURI by 1500 ms. That delay is the window in which the stop is issued.
  auto receiver = test::RecordingReceiver::start(
      {"--body",
       "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><serviceList><service>"
       "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>ctl/av</controlURL>"
       "</service></serviceList></device></root>",
       "--slow-action", "SetAVTransportURI=1500"});
  ASSERT_TRUE(receiver.ok()) << receiver.error().chain();
  HubFixture f;
  fill_catalog(f);
  const std::string location = (*receiver)->base_url() + "/dev/description.xml";
  const CastDevice tv = make_device(CastProtocol::Dlna, location, "Slow TV");
  f.add_device(tv);
  f.hub->use_commander(nullptr);  // the real renderer commands

  auto first = [&f, &tv]() -> boost::asio::awaitable<std::optional<Result<CastState, CastError>>> {
    co_return co_await play(tv.id, 1, 0).run(f);
  };
  auto played = boost::asio::co_spawn(f.io, std::move(first), boost::asio::use_future);
  // Once the second request has been recorded, the load is known to be waiting for its delayed
  // answer, so the stop that follows falls inside the window.
  ASSERT_EQ((*receiver)->requests(2).size(), 2u);  // the description, then SetAVTransportURI
  const auto stop_sent = std::chrono::steady_clock::now();
  auto stopped = f.run(control(tv.id, CastControl::Kind::Stop).run(f));
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  // Queued behind the load: the renderer got the stop only once it answered the URI.
  EXPECT_GE(std::chrono::steady_clock::now() - stop_sent, std::chrono::milliseconds(1000));
  ASSERT_EQ(played.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = *played.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kSupersededPlay);

  // Gives a wrongly sent Play time to arrive before the requests are read; checking at once could
  // miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> actions;
  // Asks for far more requests than will come, so the call returns what has arrived when its time
  // runs out.
  for (const std::string& req : (*receiver)->requests(100, std::chrono::milliseconds(200))) {
    const auto hash = req.find("AVTransport:1#");
    // The action name stands between the "#" and the closing quote. The searched text is 14
    // characters long, so the name starts at hash + 14. Requests without it, such as the fetch of
    // the description, are left out.
    if (hash != std::string::npos) actions.push_back(req.substr(hash + 14, req.find('"', hash) - hash - 14));
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"SetAVTransportURI", "Stop"}));
  EXPECT_EQ(cast_state_json(f.hub->snapshot()), state_json({}, {}, {}, 0, {}, false, 0.0, 1.0, {}));
  // The description cache is not part of the fixture, so the entry for this test's receiver is
  // removed by hand.
  description_cache().remove(location);
}

}  // namespace
}  // namespace vm
