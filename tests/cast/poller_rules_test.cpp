/*
 * Feeds hand-built sessions, device replies and times to the functions behind the cast poller and
 * compares the results exactly, with no device, network or waiting involved. Reply parsers turn
 * DLNA, AirPlay and Chromecast answers into a PlaybackStatus; apply_poll_status folds such a
 * status into a CastState and reports whether it changed and which resume position to write;
 * choose_poll_sleep picks the pause before the next poll. Most tests are tables whose row name is
 * attached to any failure. Where a play must be followed over several polls, one session and one
 * PlayWatch are carried through the steps in order, since each answer is judged by what earlier
 * ones showed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cast/poller.h"
#include "cast/session_records.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

// All five durations differ, so the value returned by choose_poll_sleep identifies the branch it
// took. Keep them distinct when changing any, or a wrong branch could still pass.
const PollerTimings kTimings{
    .failing = 30000ms, .awaiting_start = 1000ms, .playing = 5000ms, .idle = 20000ms, .poll_deadline = 3000ms};

// Builds a session with a title loaded, varying just position and the playing flag. Movie 7,
// episode 2 and the device id are relied on elsewhere: expected resume writes carry 7 and 2, and
// the poll tickets must name the same device for a status to apply.
CastState casting(double position, bool playing = true) {
  CastState s;
  s.device_id = "dlna:http://10.0.0.9/desc.xml";
  s.device_name = "Living room";
  s.movie_id = 7;
  s.episode = 2;
  s.title = "Night Train";
  s.playing = playing;
  s.position_secs = position;
  s.volume = 0.4;
  s.mode = "direct";
  return s;
}

// The rows fix an order of precedence. Three failures give the failing pause whatever the session
// holds, while two still leave a fresh start at 1000 ms. Next, a playing title at or below 0 s, or
// one whose start is unconfirmed, is polled quickly. Other playing sessions get 5000 ms and paused
// or empty ones 20000 ms, even if the paused one was never confirmed.
TEST(PollerSleep, FollowsSessionAndFailures) {
  CastState idle;
  // Has the playing flag but no movie, which shows that the quick start polling needs a loaded
  // title: this session gets 5000 ms, where casting(0.0) gets 1000 ms.
  CastState playing_no_movie;
  playing_no_movie.playing = true;
  struct Case {
    const char* name;
    CastState session;
    uint32_t failures;
    std::chrono::milliseconds sleep;
    // The default lets rows that are not about an unconfirmed start leave the field out.
    bool unconfirmed = false;
  } const cases[] = {
      {"nothing loaded", idle, 0, 20000ms},
      {"just started", casting(0.0), 0, 1000ms},
      {"started, two failures", casting(0.0), 2, 1000ms},
      {"three failures while playing", casting(0.0), 3, 30000ms},
      {"many failures, nothing loaded", idle, 9, 30000ms},
      {"playing at 0.5 s", casting(0.5), 0, 5000ms},
      {"playing without a movie", playing_no_movie, 0, 5000ms},
      {"negative position counts as not started", casting(-1.0), 0, 1000ms},
      {"paused", casting(40.0, false), 0, 20000ms},
      {"a play from 300 not yet confirmed", casting(300.0), 0, 1000ms, true},
      {"paused before its start was confirmed", casting(300.0, false), 0, 20000ms, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_poll_sleep(c.session, c.failures, kTimings, c.unconfirmed), c.sleep) << c.name;
}

TEST(PollerApply, PositionStateAndEnd) {
  // Generation 4 matches the value passed to apply_poll_status in the loop, and the device id
  // matches casting(), so a row is rejected just when it changes one of these on purpose.
  const PollTicket dlna{.device_id = "dlna:http://10.0.0.9/desc.xml", .protocol = CastProtocol::Dlna, .generation = 4};
  PollTicket chromecast = dlna;
  chromecast.protocol = CastProtocol::Chromecast;
  // What remains of a session once playback ends: the selected device, its name and its volume.
  // Movie, title, position, mode and the playing flag are back at their defaults, so the device
  // stays chosen for the next play.
  CastState ended;
  ended.device_id = dlna.device_id;
  ended.device_name = "Living room";
  ended.volume = 0.4;
  // Takes the session by value, so the change touches a copy and the row can be written as a
  // single expression.
  auto with = [](CastState s, auto change) {
    change(s);
    return s;
  };
  using P = PlaybackState;
  // An empty resume means no write is expected. The least obvious rows concern zeros and gaps: a
  // DLNA 0.0 with a zero or absent duration is no move, yet with a duration of 600 it is a real
  // jump to the start. Stopped at 0.0 or without a position writes the last known one, such as
  // 42.0 or 16.1. Stopped without a position while the session is still at 0.0 changes nothing,
  // because the title may still be opening.
  struct Case {
    const char* name;
    CastState session;
    PollTicket ticket;
    PlaybackStatus status;
    CastState after;
    bool changed;
    std::optional<ResumeWrite> resume;
  } const cases[] = {
      {"a move of exactly 1.0 s is ignored", casting(10.0), dlna, {11.0, 66.0, P::Playing}, casting(10.0), false, {}},
      {"a move of 1.01 s is stored and written", casting(10.0), dlna, {11.01, 66.0, P::Playing}, casting(11.01), true,
       ResumeWrite{.movie_id = 7, .episode = 2, .position_secs = 11.01}},
      {"a move backwards counts too", casting(30.0), dlna, {20.0, 66.0, P::Playing}, casting(20.0), true,
       ResumeWrite{.movie_id = 7, .episode = 2, .position_secs = 20.0}},
      {"paused without a move: flag only", casting(30.0), dlna, {30.5, 66.0, P::Paused}, casting(30.0, false), true,
       {}},
      {"playing again after a pause", casting(30.0, false), dlna, {30.5, 66.0, P::Playing}, casting(30.0), true, {}},
      {"unknown state keeps the flag, stores the move", casting(30.0, false), dlna, {35.0, {}, P::Unknown},
       casting(35.0, false), true, ResumeWrite{.movie_id = 7, .episode = 2, .position_secs = 35.0}},
      {"stopped writes the polled position and ends", casting(60.0), dlna, {64.0, 66.0, P::Stopped}, ended, true,
       ResumeWrite{.movie_id = 7, .episode = 2, .position_secs = 64.0}},
      {"stopped at 0 writes the last known position", casting(42.0), dlna, {0.0, {}, P::Stopped}, ended, true,
       ResumeWrite{.movie_id = 7, .episode = 2, .position_secs = 42.0}},
      {"stopped with nothing loaded writes nothing",
       with(CastState(ended), [](CastState& s) { s.playing = true; }), dlna, {3.0, {}, P::Stopped}, ended, true, {}},
      {"a DLNA drop to 0 with duration 0 is no move", casting(300.0), dlna, {0.0, 0.0, P::Playing}, casting(300.0),
       false, {}},
      {"the same drop without a duration", casting(300.0), dlna, {0.0, {}, P::Playing}, casting(300.0), false, {}},
      {"a DLNA drop to 0 with a duration is a move", casting(300.0), dlna, {0.0, 600.0, P::Playing}, casting(0.0),
       true, ResumeWrite{.movie_id = 7, .episode = 2, .position_secs = 0.0}},
      {"a Chromecast drop to 0 is a move", casting(300.0), chromecast, {0.0, {}, P::Playing}, casting(0.0), true,
       ResumeWrite{.movie_id = 7, .episode = 2, .position_secs = 0.0}},
      {"no position while playing: nothing stored or written", casting(300.0), dlna,
       {std::nullopt, std::nullopt, P::Playing}, casting(300.0), false, {}},
      {"no position while paused: the flag only", casting(300.0), chromecast, {std::nullopt, std::nullopt, P::Paused},
       casting(300.0, false), true, {}},
      {"stopped without a position writes the last polled one", casting(16.1), chromecast,
       {std::nullopt, std::nullopt, P::Stopped}, ended, true, ResumeWrite{.movie_id = 7, .episode = 2, .position_secs = 16.1}},
      {"nothing loaded before any position: still opening the title", casting(0.0), chromecast,
       {std::nullopt, std::nullopt, P::Stopped}, casting(0.0), false, {}},
      {"another device: nothing applies",
       with(casting(10.0), [](CastState& s) { s.device_id = "chromecast:10.0.0.7:8009"; }), dlna,
       {50.0, 66.0, P::Stopped}, with(casting(10.0), [](CastState& s) { s.device_id = "chromecast:10.0.0.7:8009"; }),
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // apply_poll_status edits the session in place, so each row works on a copy. Comparing the
    // whole copy afterwards also catches fields altered in rows that expect no change.
    CastState s = c.session;
    PollApplied applied = apply_poll_status(s, 4, c.ticket, c.status);
    EXPECT_EQ(s, c.after);
    EXPECT_EQ(applied.changed, c.changed);
    EXPECT_EQ(applied.resume, c.resume);
  }
}

// A poll started before a select, play or control must not land on what came after:
// same device, newer generation.
TEST(PollerApply, StalePollOfTheSameDeviceIsDropped) {
  // The device matches and only the generation differs: the ticket holds 4 while the call below
  // passes 5.
  const PollTicket ticket{
      .device_id = "dlna:http://10.0.0.9/desc.xml", .protocol = CastProtocol::Dlna, .generation = 4};
  // Each state would have a visible effect if the poll were accepted: 95.0 is far beyond the 1.0 s
  // threshold from 0.0, and Stopped would end the new session and write a resume point for it.
  for (PlaybackState state : {PlaybackState::Playing, PlaybackState::Paused, PlaybackState::Stopped}) {
    CastState s = casting(0.0);
    PollApplied applied = apply_poll_status(s, 5, ticket, {95.0, 100.0, state});
    EXPECT_EQ(s, casting(0.0));
    EXPECT_FALSE(applied.changed);
    EXPECT_FALSE(applied.resume);
  }
}

// What the hub loaded decides whose answers these are: a start is confirmed only by our
// own media moving with the clock, another item before ours was seen is "not yet
// started" and after it a takeover, and a start point never reached stays the resume
// point until playback passes it.
TEST(PollerApply, OnlyTheLoadedMediaWritesItsPosition) {
  using P = PlaybackState;
  using Clock = std::chrono::steady_clock;
  // Every time in this test is t0 plus an offset handed in as an argument, so limits of many
  // seconds are crossed without sleeping.
  const Clock::time_point t0 = Clock::now();
  const PollTicket dlna{.device_id = "dlna:http://10.0.0.9/desc.xml", .protocol = CastProtocol::Dlna, .generation = 4};
  PollTicket airplay = dlna, chromecast = dlna;
  airplay.protocol = CastProtocol::Airplay;
  chromecast.protocol = CastProtocol::Chromecast;
  // The address the hub asked the renderer to play. An answer carrying a different media_url
  // belongs to someone else; answers with no address, as in the AirPlay rows, are judged by their
  // duration instead: 602.5 against 600 is accepted, 5400 is not.
  const std::string ours = "http://10.0.0.5:6600/cast-media/k/films/a.mkv";
  CastState ended;
  ended.device_id = dlna.device_id;
  ended.device_name = "Living room";
  ended.volume = 0.4;
  // A new play from `start`, sent at t0; and one whose start was confirmed.
  auto loading = [&](double start, std::optional<double> duration = 600.0) {
    return PlayWatch::for_play(ours, duration, start, t0);
  };
  // Skips the loading phase by setting the start state directly. `seek` is a jump whose result has
  // not been seen yet, and `kept` is a resume point that playback has not reached: with 300 kept,
  // a stop at 8.0 writes 300.0 rather than losing it.
  auto confirmed = [&](std::optional<PlayWatch::Seek> seek = {}, std::optional<double> kept = {}) {
    PlayWatch w = PlayWatch::for_play(ours, 600.0, 0.0, t0);
    w.start = PlayStart::Playing;
    w.seek = seek;
    w.kept_resume = kept;
    return w;
  };
  // A confirmed session whose renderer accepted a pause or a resume at t0.
  auto controlled = [&](bool playing) {
    PlayWatch w = confirmed();
    w.control = PlayWatch::Control{playing, t0};
    return w;
  };
  // A pending seek works the other way round: it filters the position and lets the flag through.
  // An answer of 301.0, paused, after 1000 ms leaves 100.0 in place but still pauses the session.
  // After 11000 ms the filter has lapsed and 301.0 is stored and written.
  const PlayWatch::Seek seek_to_100{.target = 100.0, .since = t0};
  // This stream begins at 300 s of the file but reports its own time from 0, so the offset is
  // added before anything is compared or written: reports of 1.5 and 3.5 become 301.5 and 303.5.
  // The file's duration is left unknown.
  PlayWatch stream_from_300 = loading(300.0, {});
  stream_from_300.offset_secs = 300.0;
  // An answer that carries our address. Rows override the duration to mimic a renderer that
  // already names our file while still showing the previous item's 715 of 1800 s; such an answer
  // must not confirm the start.
  auto mine = [&](double at, P state = P::Playing, double duration = 600.0) {
    PlaybackStatus s{at, duration, state};
    s.media_url = ours;
    return s;
  };
  // The renderer names our file and claims to play, but has no position or duration yet. The
  // opening flag keeps the play in its loading phase: even at 30000 ms it is not reported as
  // failed, whereas a frozen position is by 21000 ms.
  auto opening = [&] {
    PlaybackStatus s = mine(0.0, P::Playing, 0.0);
    s.opening = true;
    return s;
  };
  auto theirs = [](double at) {
    PlaybackStatus s{at, 1800.0, P::Playing};
    s.media_url = "http://10.9.9.9/their-video.mp4";
    return s;
  };
  // Marked foreign by the flag alone, with no address or position, as for a Chromecast running
  // another application. Without the flag it equals `nothing`, which is why the flag must be
  // checked before the plain stop rules.
  PlaybackStatus other_app{std::nullopt, std::nullopt, P::Stopped};
  other_app.foreign = true;
  const PlaybackStatus nothing{std::nullopt, std::nullopt, P::Stopped};
  // `at` is counted from t0, the moment the play or request was sent, not from the previous step.
  struct Step {
    std::chrono::milliseconds at;
    PlaybackStatus status;
  };
  // `written` lists every resume write in order, while `start` is the watch's final state. In the
  // row with the previous item, 0.0 at 1200 ms and 1.0 at 2200 ms move with the clock and confirm
  // the start, but 1.0 lies short of 300 and is not written; 302.0 is. A stop before confirmation
  // depends on movement: after 0.0 then 0.1 it is an ordinary end, after an unmoving 0.0 it is a
  // failed load. Neither writes a position.
  struct Case {
    const char* name;
    CastState session;
    PollTicket ticket;
    PlayWatch watch;
    std::vector<Step> steps;
    CastState after;
    std::vector<double> written;
    bool foreign;
    bool load_failed;
    PlayStart start;
  } const cases[] = {
      {"DLNA: another TrackURI once ours played ends the session, writes nothing", casting(300.0), dlna, confirmed(),
       {{0ms, theirs(320.0)}}, ended, {}, true, false, PlayStart::Playing},
      {"DLNA: our TrackURI plays on", casting(300.0), dlna, confirmed(), {{0ms, mine(320.0)}}, casting(320.0), {320.0},
       false, false, PlayStart::Playing},
      {"Chromecast: another application or media session", casting(300.0), chromecast, confirmed(),
       {{0ms, other_app}}, ended, {}, true, false, PlayStart::Playing},
      {"AirPlay: a duration far from the file's is another video", casting(300.0), airplay, confirmed(),
       {{0ms, {31.9, 5400.0, P::Playing}}}, ended, {}, true, false, PlayStart::Playing},
      {"AirPlay: a duration a little off is ours", casting(300.0), airplay, confirmed(),
       {{0ms, {305.0, 602.5, P::Playing}}}, casting(305.0), {305.0}, false, false, PlayStart::Playing},
      {"before ours was seen, another item is not yet started", casting(300.0), dlna, loading(300.0),
       {{0ms, theirs(715.0)}, {300ms, theirs(715.3)}, {10000ms, theirs(725.0)}}, casting(300.0), {}, false, false,
       PlayStart::Loading},
      {"previous item, ours at its old time, then 0:00 moving: only past the start point is written", casting(300.0),
       dlna, loading(300.0),
       {{0ms, theirs(715.0)},
        {400ms, mine(715.0, P::Playing, 1800.0)},
        {800ms, mine(715.0, P::Playing, 1800.0)},
        {1200ms, mine(0.0)},
        {2200ms, mine(1.0)},
        {4200ms, mine(302.0)}},
       casting(302.0), {302.0}, false, false, PlayStart::Playing},
      {"a frozen position with our TrackURI confirms nothing: could not play", casting(600.0), dlna, loading(600.0),
       {{0ms, mine(11.0)}, {1000ms, mine(11.0)}, {10000ms, mine(11.0)}, {21000ms, mine(11.0)}}, ended, {}, false,
       true, PlayStart::Started},
      {"TRANSITIONING with our TrackURI is still loading", casting(300.0), dlna, loading(300.0),
       {{0ms, opening()}, {15000ms, opening()}, {30000ms, opening()}}, casting(300.0), {}, false, false,
       PlayStart::Started},
      {"nothing of ours within the limit could not play", casting(0.0), airplay, loading(0.0),
       {{0ms, nothing}, {21000ms, nothing}}, ended, {}, false, true, PlayStart::Loading},
      {"a start point never reached: followed, the resume point kept", casting(300.0), dlna, loading(300.0),
       {{0ms, mine(0.0)}, {1000ms, mine(1.0)}, {6000ms, mine(6.0)}}, casting(6.0), {}, false, false,
       PlayStart::Playing},
      {"stopped short of a start point never reached keeps it", casting(7.0), dlna, confirmed({}, 300.0),
       {{0ms, mine(8.0, P::Stopped)}}, ended, {300.0}, false, false, PlayStart::Playing},
      {"AirPlay: the previous video's duration while ours opens, then our file's moving", casting(200.0), airplay,
       loading(200.0, 240.0),
       {{0ms, {31.9, 5400.0, P::Playing}}, {1000ms, {32.9, 5400.0, P::Playing}}, {2000ms, {200.5, 240.0, P::Playing}},
        {3000ms, {201.5, 240.0, P::Playing}}},
       casting(201.5), {201.5}, false, false, PlayStart::Playing},
      {"the previous video's first answer, then ours moving (AirPlay, no duration known)", casting(0.0), airplay,
       loading(0.0, {}), {{0ms, {310.15, 300.0, P::Playing}}, {1000ms, {0.5, 600.0, P::Playing}},
                          {2000ms, {1.5, 600.0, P::Playing}}},
       casting(1.5), {1.5}, false, false, PlayStart::Playing},
      {"a stream started at 300 counts from 0: its positions are the file's", casting(300.0), chromecast,
       stream_from_300,
       {{0ms, {0.5, {}, P::Playing}}, {1000ms, {1.5, {}, P::Playing}}, {3000ms, {3.5, {}, P::Playing}}},
       casting(303.5), {301.5, 303.5}, false, false, PlayStart::Playing},
      {"a new play's end is the previous title's", casting(0.0), dlna, loading(0.0), {{1000ms, {0.0, 0.0, P::Stopped}}},
       casting(0.0), {}, false, false, PlayStart::Loading},
      {"our new play stopped on the TV once it moved, before its start was confirmed", casting(0.0), dlna,
       loading(0.0), {{0ms, mine(0.0)}, {2000ms, mine(0.1)}, {2500ms, mine(0.1, P::Stopped)}}, ended, {}, false,
       false, PlayStart::Started},
      {"our TrackURI said PLAYING, never moved, then STOPPED: could not play", casting(600.0), dlna, loading(600.0),
       {{0ms, mine(0.0)}, {1000ms, mine(0.0, P::Stopped)}}, ended, {}, false, true, PlayStart::Started},
      {"an accepted resume outweighs an answer still paused from before it", casting(128.0), dlna, controlled(true),
       {{1000ms, mine(128.0, P::Paused)}}, casting(128.0), {}, false, false, PlayStart::Playing},
      {"once the resume settled, a pause on the TV is shown", casting(128.0), dlna, controlled(true),
       {{6000ms, mine(128.0, P::Paused)}}, casting(128.0, false), {}, false, false, PlayStart::Playing},
      {"an accepted pause outweighs an answer still playing from before it", casting(128.0, false), dlna,
       controlled(false), {{1000ms, mine(129.5)}}, casting(129.5, false), {129.5}, false, false, PlayStart::Playing},
      {"an answer from before a seek back is not stored", casting(100.0), dlna, confirmed(seek_to_100),
       {{1000ms, mine(301.0, P::Paused)}}, casting(100.0, false), {}, false, false, PlayStart::Playing},
      {"the seek's target shown", casting(100.0), dlna, confirmed(seek_to_100), {{1000ms, mine(101.0)}},
       casting(100.0), {}, false, false, PlayStart::Playing},
      {"a seek the renderer never showed stops filtering", casting(100.0), dlna, confirmed(seek_to_100),
       {{11000ms, mine(301.0)}}, casting(301.0), {301.0}, false, false, PlayStart::Playing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CastState s = c.session;
    // Copied once per row and then updated by each step, so evidence such as an earlier position
    // survives to the next poll. A fresh watch per step could not confirm any start.
    PlayWatch w = c.watch;
    std::vector<double> written;
    // A takeover or failed load is reported by the single poll that detects it, so both are
    // gathered across the steps.
    bool foreign = false, load_failed = false;
    for (const Step& step : c.steps) {
      PollApplied applied = apply_poll_status(s, 4, c.ticket, step.status, &w, t0 + step.at);
      if (applied.resume) {
        EXPECT_EQ(applied.resume->movie_id, 7);
        EXPECT_EQ(applied.resume->episode, 2);
        written.push_back(applied.resume->position_secs);
      }
      foreign = foreign || applied.foreign;
      load_failed = load_failed || applied.load_failed.has_value();
      // The title is cleared once the session has ended. Stopping here keeps later steps from
      // being applied to an empty session.
      if (!s.movie_id) break;
    }
    EXPECT_EQ(s, c.after);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(foreign, c.foreign);
    EXPECT_EQ(load_failed, c.load_failed);
    // The start state can lag behind the outcome: a play that fails, or is stopped early, keeps
    // Loading or Started.
    EXPECT_EQ(w.start, c.start);
  }
}

// The position reply is required and the transport reply is optional. A transport call that
// failed, returned no XML or named an unlisted state still gives a usable position with state
// Unknown, which apply_poll_status takes as a reason to keep the present flag.
TEST(PollerDlna, RepliesToStatus) {
  // Each argument is a complete element, so a row can drop one by passing an empty string instead
  // of sending an empty tag.
  auto position = [](std::string rel, std::string dur) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<u:GetPositionInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><Track>1</Track>" +
           dur + rel + "</u:GetPositionInfoResponse></s:Body></s:Envelope>";
  };
  auto transport = [](std::string state) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<u:GetTransportInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
           "<CurrentTransportState>" + state + "</CurrentTransportState><CurrentTransportStatus>OK"
           "</CurrentTransportStatus></u:GetTransportInfoResponse></s:Body></s:Envelope>";
  };
  // One second apart on purpose: 0:01:05 is 65 s and 0:01:06 is 66 s. With 65 of 66 the title
  // counts as over although the renderer says PLAYING; with 64 of 66 it plays on.
  const std::string rel65 = "<RelTime>0:01:05</RelTime>", dur66 = "<TrackDuration>0:01:06</TrackDuration>";
  using P = PlaybackState;
  struct Case {
    const char* name;
    std::string position_reply;
    // Empty stands for a transport call that produced no reply, as opposed to a reply that cannot
    // be parsed.
    std::optional<std::string> transport_reply;
    PlaybackStatus status;
  } const cases[] = {
      {"65 of 66 s is the end", position(rel65, dur66), transport("PLAYING"), {65.0, 66.0, P::Stopped}},
      {"64 of 66 s plays on", position("<RelTime>0:01:04</RelTime>", dur66), transport("PLAYING"),
       {64.0, 66.0, P::Playing}},
      {"no duration, no end rule", position(rel65, ""), transport("PLAYING"), {65.0, {}, P::Playing}},
      {"transitioning plays, opening", position(rel65, ""), transport("TRANSITIONING"),
       {65.0, {}, P::Playing, {}, false, true}},
      {"paused, any case, spaced", position(rel65, ""), transport("  paused_playback \n"), {65.0, {}, P::Paused}},
      {"paused recording", position(rel65, ""), transport("PAUSED_RECORDING"), {65.0, {}, P::Paused}},
      {"no media present stops", position(rel65, ""), transport("NO_MEDIA_PRESENT"), {65.0, {}, P::Stopped}},
      {"stopped", position(rel65, ""), transport("STOPPED"), {65.0, {}, P::Stopped}},
      {"a state we do not know", position(rel65, ""), transport("RECORDING"), {65.0, {}, P::Unknown}},
      {"transport call failed", position(rel65, ""), std::nullopt, {65.0, {}, P::Unknown}},
      {"transport reply is no XML", position(rel65, ""), "<<<", {65.0, {}, P::Unknown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view borrows the row's string, which outlives the call, so no copy is needed.
    std::optional<std::string_view> t;
    if (c.transport_reply) t = *c.transport_reply;
    auto s = dlna_playback_status(c.position_reply, t);
    // An assertion is used because the next line reads the value, which must exist. It leaves the
    // whole test, so rows after a failing one are not run.
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(*s, c.status);
  }
  // A malformed time, a missing time and a reply that is not XML all end in the same error, even
  // beside a good transport reply: without a position there is no status to apply.
  for (const std::string& bad : {position("<RelTime>soon</RelTime>", dur66), position("", dur66), std::string("<<<")}) {
    auto s = dlna_playback_status(bad, transport("PLAYING"));
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().text(), "no RelTime in position info");
  }
}

// AirPlay gives no state name, so it is derived: rate 0 is paused, a running rate is playing and a
// missing rate is Unknown. Close to the end the position outweighs the rate, so 118.6 of 120 s at
// rate 1 is Stopped.
TEST(PollerAirplay, PlaybackInfoToStatus) {
  auto plist = [](std::string entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + entries + "</dict></plist>";
  };
  using P = PlaybackState;
  // The position is absent rather than 0.0. That difference matters to apply_poll_status, which
  // treats a stop without a position on a session still at 0.0 as a title that is opening.
  const PlaybackStatus nothing_loaded{std::nullopt, std::nullopt, P::Stopped};
  // A missing duration becomes 0.0 here, not an empty value, and must switch the end rule off;
  // otherwise 5000 s would lie past the end. A missing position, or readyToPlay false even beside
  // a position and rate, means nothing is loaded.
  struct Case {
    const char* name;
    std::string body;
    PlaybackStatus status;
  } const cases[] = {
      {"playing", plist("<key>duration</key><real>120</real><key>position</key><real>30.5</real>"
                        "<key>rate</key><real>1</real><key>readyToPlay</key><true/>"),
       {30.5, 120.0, P::Playing}},
      {"rate 0 pauses", plist("<key>duration</key><real>120</real><key>position</key><real>30</real>"
                              "<key>rate</key><real>0.0</real>"),
       {30.0, 120.0, P::Paused}},
      {"no rate: unknown", plist("<key>duration</key><real>120</real><key>position</key><real>30</real>"),
       {30.0, 120.0, P::Unknown}},
      {"the end", plist("<key>duration</key><real>120</real><key>position</key><real>118.6</real>"
                        "<key>rate</key><real>1</real>"),
       {118.6, 120.0, P::Stopped}},
      {"no duration never ends", plist("<key>position</key><real>5000</real><key>rate</key><real>1</real>"),
       {5000.0, 0.0, P::Playing}},
      // What a receiver answers once playback ended on its side.
      {"readyToPlay false alone: nothing loaded", plist("<key>readyToPlay</key><false/>"), nothing_loaded},
      {"readyToPlay false beside a position", plist("<key>position</key><real>0</real><key>rate</key><real>0</real>"
                                                    "<key>readyToPlay</key><false/>"),
       nothing_loaded},
      {"no position: nothing loaded", plist("<key>duration</key><real>120</real><key>rate</key><real>1</real>"),
       nothing_loaded},
      {"an empty dictionary", plist(""), nothing_loaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = airplay_playback_status(c.body);
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_EQ(*status, c.status);
  }
  // An empty body is an error, while a valid list with an empty dictionary is a real answer
  // meaning nothing is loaded. Mixing them up would let a broken reply end a session.
  for (std::string_view bad : {"not a plist", ""}) {
    auto status = airplay_playback_status(bad);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_EQ(status.error().text(), "airplay: playback-info is no property list");
  }
}

// A receiver whose app was closed, or that has no media session, ends the session; any
// other failure stays a failed poll.
TEST(PollerChromecast, NothingPlayingEndsTheSession) {
  // Has no position, so applying it to a session at 16.1 s writes that last polled value as the
  // resume point.
  const PlaybackStatus ended{std::nullopt, std::nullopt, PlaybackState::Stopped};
  EXPECT_EQ(chromecast_idle_status(CastError::protocol("chromecast: no app running")), ended);
  EXPECT_EQ(chromecast_idle_status(CastError::protocol("chromecast: nothing loaded")), ended);
  EXPECT_EQ(chromecast_idle_status(CastError::protocol("chromecast status: connection closed")), std::nullopt);
  // The same words as the first check but a different kind of error. The text alone must not end a
  // session: a receiver that gave no answer may still be playing.
  EXPECT_EQ(chromecast_idle_status(CastError::no_answer_from("chromecast: no app running")), std::nullopt);
  // A missing position has to stay missing. Turned into 0.0 it would count as a jump to the start,
  // because a Chromecast drop to 0 is accepted as a move, and the resume point would be
  // overwritten.
  EXPECT_EQ(chromecast_playback_status(std::nullopt, true, false).position_secs, std::nullopt);
}

// The page's text names the screen as the renderer announced it, made fit to show.
TEST(CastLoadFailedText, NamesTheScreenValidAndBounded) {
  // Well above the limit of 120 characters. The limit applies to the name alone, so the sentence
  // after it stays whole.
  const std::string long_name(500, 'x');
  // In the second row the invalid byte ff becomes the replacement character ef bf bd, the control
  // byte 01 is dropped, and the valid two-byte letter c3 a9 passes unchanged. An empty name falls
  // back to "That TV" so the sentence still has a subject.
  struct Case {
    const char* name;
    std::string device;
    std::string expected;
  } const cases[] = {
      {"plain", "Living room", "Living room could not play this title"},
      {"invalid UTF-8 and a control", "TV\xff\x01 \xc3\xa9", "TV\xef\xbf\xbd \xc3\xa9 could not play this title"},
      {"no name", "", "That TV could not play this title"},
      {"very long", long_name, std::string(120, 'x') + " could not play this title"},
  };
  for (const auto& c : cases) EXPECT_EQ(cast_load_failed_text(c.device), c.expected) << c.name;
}

}  // namespace
}  // namespace vm
