// The position poller: one task that follows the hub's cast session, asks its renderer
// where playback stands, keeps the session's position and playing flag current, writes
// the resume position and publishes each change. It only reads from renderers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "global_state/cast_records.h"
#include "global_state/db.h"
#include "global_state/sse_bus.h"

namespace vm {

class CastHub;

enum class PlaybackState : uint8_t { Playing = 0, Paused = 1, Stopped = 2, Unknown = 255 };

// What one poll says. `position_secs` absent: the renderer gave none (nothing is loaded
// on it), so it is neither stored nor written. `duration_secs` only for DLNA and AirPlay
// (absent or 0 when the renderer gives none). Whose media the answer shows is told by
// the protocol's own facts (media_match): DLNA's TrackURI, a Chromecast's `foreign`, an
// AirPlay receiver's duration against the file's.
struct PlaybackStatus {
  std::optional<double> position_secs = 0.0;
  std::optional<double> duration_secs;
  PlaybackState state = PlaybackState::Unknown;
  // The media the renderer names as playing (DLNA's TrackURI); absent or empty: unnamed.
  std::optional<std::string> media_url;
  // The renderer plays something velmarin did not load (a Chromecast's other
  // application, or another session or media session of ours).
  bool foreign = false;
  // The renderer says it is still opening what it names (DLNA's TRANSITIONING): a sign
  // of life, never a position.
  bool opening = false;
  bool operator==(const PlaybackStatus&) const = default;
};

// Whose media one answer shows, as far as the answer can tell.
enum class MediaMatch : uint8_t { Unnamed, Ours, Other };

// How far the start of a play has got. Nothing is written to the resume point before
// Playing.
enum class PlayStart : uint8_t {
  Loading,  // sent; nothing of ours seen yet: another item is "not yet started"
  Started,  // our media seen; its position has not yet moved with the clock
  Playing,  // confirmed: our media's position advanced as the time between two answers
};

// What velmarin loaded on the session's renderer, kept beside the session.
struct PlayWatch {
  using Clock = std::chrono::steady_clock;
  std::string url;  // the media URL sent
  // The file's duration (the catalog's or a probe's, else the first one AirPlay reported
  // once playing): classic AirPlay names no URL, so another video shows as another duration.
  std::optional<double> duration_secs;
  PlayStart start = PlayStart::Playing;
  // The last sign of life of a start not yet confirmed (our media opening, paused or
  // moving): the load limit runs from here.
  Clock::time_point alive{};
  // The first answer of ours a later one is measured against.
  struct Answer {
    double position = 0.0;
    Clock::time_point at{};
    bool operator==(const Answer&) const = default;
  };
  std::optional<Answer> anchor;
  bool saw_ours_playing = false;
  // Our media's position changed between two answers: it played, however briefly.
  bool saw_ours_move = false;
  // The start point asked for: the resume point stays there until playback passes it
  // or the user seeks, also when the renderer never got there.
  std::optional<double> kept_resume;
  // A user's seek not yet shown: answers far from it are the old place's.
  struct Seek {
    double target = 0.0;
    Clock::time_point since{};
    bool operator==(const Seek&) const = default;
  };
  std::optional<Seek> seek;
  // A pause or resume the renderer accepted: for a moment after it, its answers may still
  // show the state from before (Kodi reports PAUSED_PLAYBACK after a Play it accepted).
  struct Control {
    bool playing = false;
    Clock::time_point since{};
    bool operator==(const Control&) const = default;
  };
  std::optional<Control> control;
  // Added to every polled position: a stream that starts at this point of the file counts
  // its time from 0.
  double offset_secs = 0.0;

  // A new play of `url` from `start_secs`, sent at `now`.
  static PlayWatch for_play(std::string url, std::optional<double> duration_secs, double start_secs,
                            Clock::time_point now);
  // The resume point to write for a position the session holds (the kept start point
  // while playback has not passed it).
  double resume_for(double position_secs) const;
};

// AirPlay: a reported duration this far from the title's is another video.
inline constexpr double kForeignDurationSecs = 5.0;
// A seek's target is shown by an answer from this much before it to this much (plus
// the time since) after it; keyframes and buffering put the first answers around it.
inline constexpr double kPendingBehindSecs = 10.0;
inline constexpr double kPendingAheadSecs = 30.0;
// A seek's target stops filtering answers after this long.
inline constexpr std::chrono::seconds kSeekSettleTime{10};
// An accepted pause or resume outweighs answers that show the state from before it for
// this long.
inline constexpr std::chrono::seconds kControlSettleTime{5};
// A start not confirmed whose renderer showed no sign of life for this long could not
// play the title.
inline constexpr std::chrono::seconds kLoadStartLimit{20};
// Two answers of ours confirm a start when the position advanced by more than nothing and
// by about the time between them: this much slack either way (whole-second clocks, the
// poll's own time).
inline constexpr double kAdvanceSlackSecs = 1.5;

struct PollerTimings {
  std::chrono::milliseconds failing{30000};         // after three failed polls in a row
  std::chrono::milliseconds awaiting_start{1000};   // playing, position still 0
  std::chrono::milliseconds playing{5000};
  std::chrono::milliseconds idle{20000};
  std::chrono::milliseconds poll_deadline{3000};
  std::chrono::milliseconds load_start{kLoadStartLimit};  // see kLoadStartLimit
};

inline constexpr uint32_t kPollFailuresBeforeBackoff = 3;
// A position is stored only when it moved by more than this.
inline constexpr double kPositionMoveSecs = 1.0;
// DLNA and AirPlay: a position this close to the duration is the end.
inline constexpr double kEndMarginSecs = 1.5;

// The sleep before the next cycle, from the session and the failure count; a start not
// yet confirmed is followed as closely as a position still at 0.
std::chrono::milliseconds choose_poll_sleep(const CastState& session, uint32_t failures,
                                            const PollerTimings& timings = {}, bool start_unconfirmed = false);

// What a poll was started for: the session's device and generation at that moment.
struct PollTicket {
  std::string device_id;
  CastProtocol protocol = CastProtocol::Dlna;
  uint64_t generation = 0;
};

struct ResumeWrite {
  int64_t movie_id = 0;
  int64_t episode = 0;
  double position_secs = 0.0;
  bool operator==(const ResumeWrite&) const = default;
};

struct PollApplied {
  bool changed = false;
  std::optional<ResumeWrite> resume;
  bool foreign = false;  // the session ended because other media plays
  // The session ended because its load never started; the renderer's last answer.
  std::optional<std::string> load_failed;
};

// The end rule of DLNA and AirPlay: a duration above 0 and a position at least the
// duration less 1.5 s turn any state into Stopped.
PlaybackState apply_end_rule(PlaybackState state, std::optional<double> position_secs,
                             std::optional<double> duration_secs);

// Whose media `status` shows against what was loaded: another TrackURI or a foreign
// Chromecast answer is Other; our TrackURI, a Chromecast's own media session or an
// AirPlay duration near the file's is Ours; anything else is Unnamed.
MediaMatch media_match(CastProtocol protocol, const PlaybackStatus& status, const PlayWatch& watch);

// Applies a successful poll to the session (the caller holds the session lock).
// Nothing happens when the session no longer names the ticket's device or its
// generation moved on (an operation changed the session during the poll).
// Stopped ends the session; without a polled position the resume point is the last
// stored one, and while a loaded title never reported a position yet, a position-less
// Stopped (the receiver still opening it) changes nothing.
// With `watch` (what the hub loaded), the start runs Loading -> Started -> Playing:
// before our media was seen another item is not yet started; once seen, another item
// ends the session without any write; nothing is stored or written until two answers
// of ours advance with the clock; a start with no sign of life for `load_start_limit`
// ends the session with load_failed; the kept start point stays the resume point until
// passed.
PollApplied apply_poll_status(CastState& session, uint64_t session_generation, const PollTicket& ticket,
                              const PlaybackStatus& status, PlayWatch* watch = nullptr,
                              std::chrono::steady_clock::time_point now = {},
                              std::chrono::steady_clock::duration load_start_limit = kLoadStartLimit);

// A transport state text (trimmed, upper case): PLAYING and TRANSITIONING play,
// PAUSED_PLAYBACK and PAUSED_RECORDING pause, STOPPED and NO_MEDIA_PRESENT stop; any
// other text, or none, is Unknown.
PlaybackState transport_playback_state(const std::optional<std::string>& text);

// A DLNA poll from its replies: GetPositionInfo (its errors are the poll's) and
// GetTransportInfo (none when that call failed: the state is Unknown), then the end rule.
Result<PlaybackStatus, CastError> dlna_playback_status(std::string_view position_reply,
                                                       std::optional<std::string_view> transport_reply);

// An AirPlay poll from the /playback-info body: position and duration (0 when absent),
// Paused at rate 0, Playing at any other rate, Unknown without one; then the end rule.
// A receiver with nothing loaded (the playback ended on its side) answers without a
// position, or with readyToPlay false: Stopped, with no position. A body that is no
// property list fails with Protocol.
Result<PlaybackStatus, CastError> airplay_playback_status(std::string_view body);

// A Chromecast poll from the first media entry: Playing while PLAYING or BUFFERING, else
// Paused, except IDLE with the reason FINISHED, which ends the session like a DLNA
// STOPPED. No duration.
PlaybackStatus chromecast_playback_status(std::optional<double> position_secs, bool playing, bool finished);

// A Chromecast poll's error that says nothing plays on the receiver (its app was closed,
// or it has no media session): the session ends like a DLNA STOPPED, without a position.
std::optional<PlaybackStatus> chromecast_idle_status(const CastError& error);

// Whether the poller gave up on a poll (its deadline passed) while it still runs.
using PollAbandoned = std::function<bool()>;

// One poll of one renderer, by its protocol. A poll the poller gave up on does not make
// the device unreachable for the commands (device_gate()).
using DevicePoll =
    std::function<boost::asio::awaitable<Result<PlaybackStatus, CastError>>(CastDevice, PollAbandoned)>;
boost::asio::awaitable<Result<PlaybackStatus, CastError>> poll_device(CastDevice device, PollAbandoned abandoned = {});

// The poll of each kind (its row of renderer_driver.h). DLNA: GetPositionInfo and
// GetTransportInfo at the description's AVTransport. AirPlay: GET /playback-info.
// Chromecast: chromecast_status within the poll's deadline. A device address of the wrong
// form fails with Protocol "bad address: {address}" (DLNA: the description's error).
boost::asio::awaitable<Result<PlaybackStatus, CastError>> dlna_poll(CastDevice device);
boost::asio::awaitable<Result<PlaybackStatus, CastError>> airplay_poll(CastDevice device);
boost::asio::awaitable<Result<PlaybackStatus, CastError>> chromecast_poll(CastDevice device);

struct PollerOptions {
  PollerTimings timings;
  DevicePoll poll;  // empty: poll_device
  // Called each time a wait ends, with whether that cycle polls a renderer: lets a
  // benchmark count the task's wake-ups, idle and while playing.
  std::function<void(bool polls)> on_wake;
};

// Never returns. Waits first, then polls while the session holds a movie or plays and
// its device is in the registry; a successful play wakes it through hub->wake().
boost::asio::awaitable<void> run_cast_poller(std::shared_ptr<CastHub> hub, SseBus bus, DbHandle db,
                                             PollerOptions options = {});

}  // namespace vm
