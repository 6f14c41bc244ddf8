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
// (absent or 0 when the renderer gives none).
struct PlaybackStatus {
  std::optional<double> position_secs = 0.0;
  std::optional<double> duration_secs;
  PlaybackState state = PlaybackState::Unknown;
  // The media the renderer names as playing (DLNA's TrackURI); absent or empty: unnamed.
  std::optional<std::string> media_url;
  // The renderer plays something velmarin did not load (a Chromecast's other
  // application, or another session or media session of ours).
  bool foreign = false;
  bool operator==(const PlaybackStatus&) const = default;
};

// What velmarin loaded on the session's renderer, kept beside the session: a poll that
// shows other media ends the session and writes nothing.
struct PlayWatch {
  std::string url;  // the media URL sent
  // The title's duration (the catalog's, else the first one AirPlay reported): classic
  // AirPlay names no URL, so another video shows as another duration.
  std::optional<double> duration_secs;
  // A position still to be confirmed: the start of a new play or the target of a seek.
  // Until a poll shows it, answers far from it are the previous media's.
  struct Pending {
    double target = 0.0;
    std::chrono::steady_clock::time_point since;
    bool load = false;  // a new play (else a seek)
    bool saw_position = false;
    bool saw_ours_playing = false;  // an answer that is surely ours said it plays
  };
  std::optional<Pending> pending;
};

// AirPlay: a reported duration this far from the title's is another video.
inline constexpr double kForeignDurationSecs = 5.0;
// A pending position is confirmed by an answer from this much before it to this much
// (plus the time since) after it; keyframes and buffering put the first answers around it.
inline constexpr double kPendingBehindSecs = 10.0;
inline constexpr double kPendingAheadSecs = 30.0;
// A seek's target stops filtering answers after this long.
inline constexpr std::chrono::seconds kSeekSettleTime{10};
// A new play that showed no position by then could not be played; one that showed only
// positions far from its start plays from there.
inline constexpr std::chrono::seconds kLoadStartLimit{20};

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

// The sleep before the next cycle, from the session and the failure count.
std::chrono::milliseconds choose_poll_sleep(const CastState& session, uint32_t failures,
                                            const PollerTimings& timings = {});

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

// Applies a successful poll to the session (the caller holds the session lock).
// Nothing happens when the session no longer names the ticket's device or its
// generation moved on (an operation changed the session during the poll).
// Stopped ends the session; without a polled position the resume point is the last
// stored one, and while a loaded title never reported a position yet, a position-less
// Stopped (the receiver still opening it) changes nothing.
// With `watch` (what the hub loaded), a poll showing other media (PlayWatch) ends the
// session without any write, an answer far from a pending position is neither stored
// nor written, and a new play that showed no position within `load_start_limit` of `now`
// ends the session with load_failed.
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
