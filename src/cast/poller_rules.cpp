// The poller's decisions, apart from the loop and the renderers: the sleep, the end
// rule and how one poll result changes the session.
#include <cmath>

#include "cast/airplay.h"
#include "cast/chromecast.h"
#include "cast/dlna/control.h"
#include "cast/poller.h"
#include "cast/renderer_driver.h"

namespace vm {

std::chrono::milliseconds choose_poll_sleep(const CastState& session, uint32_t failures,
                                            const PollerTimings& timings) {
  if (failures >= kPollFailuresBeforeBackoff) return timings.failing;
  if (session.playing && session.movie_id && session.position_secs <= 0) return timings.awaiting_start;
  if (session.playing) return timings.playing;
  return timings.idle;
}

PlaybackState apply_end_rule(PlaybackState state, std::optional<double> position_secs,
                             std::optional<double> duration_secs) {
  if (position_secs && duration_secs && *duration_secs > 0 && *position_secs >= *duration_secs - kEndMarginSecs)
    return PlaybackState::Stopped;
  return state;
}

PlaybackState transport_playback_state(const std::optional<std::string>& text) {
  if (!text) return PlaybackState::Unknown;
  if (*text == "PLAYING" || *text == "TRANSITIONING") return PlaybackState::Playing;
  if (*text == "PAUSED_PLAYBACK" || *text == "PAUSED_RECORDING") return PlaybackState::Paused;
  if (*text == "STOPPED" || *text == "NO_MEDIA_PRESENT") return PlaybackState::Stopped;
  return PlaybackState::Unknown;
}

Result<PlaybackStatus, CastError> dlna_playback_status(std::string_view position_reply,
                                                       std::optional<std::string_view> transport_reply) {
  auto position = read_position_info(position_reply);
  if (!position) return fail(std::move(position).error());
  PlaybackStatus s;
  s.position_secs = position->position_secs;
  s.duration_secs = position->duration_secs;
  s.state = transport_reply ? transport_playback_state(read_transport_state(*transport_reply))
                            : PlaybackState::Unknown;
  s.state = apply_end_rule(s.state, s.position_secs, s.duration_secs);
  return s;
}

Result<PlaybackStatus, CastError> airplay_playback_status(std::string_view body) {
  if (!plist_readable(body)) return fail(CastError::protocol("airplay: playback-info is no property list"));
  PlaybackStatus s;
  s.position_secs = plist_number(body, "position");
  if (!s.position_secs || plist_bool(body, "readyToPlay") == false) {
    s.position_secs.reset();
    s.duration_secs.reset();
    s.state = PlaybackState::Stopped;
    return s;
  }
  s.duration_secs = plist_number(body, "duration").value_or(0.0);
  const std::optional<double> rate = plist_number(body, "rate");
  s.state = !rate ? PlaybackState::Unknown : *rate == 0.0 ? PlaybackState::Paused : PlaybackState::Playing;
  s.state = apply_end_rule(s.state, s.position_secs, s.duration_secs);
  return s;
}

PlaybackStatus chromecast_playback_status(std::optional<double> position_secs, bool playing, bool finished) {
  PlaybackStatus s;
  s.position_secs = position_secs;
  s.state = finished ? PlaybackState::Stopped : playing ? PlaybackState::Playing : PlaybackState::Paused;
  return s;
}

std::optional<PlaybackStatus> chromecast_idle_status(const CastError& error) {
  if (error.kind != CastError::Kind::Protocol || error.no_answer) return std::nullopt;
  if (error.text() != kChromecastNoApp && error.text() != kChromecastNothingLoaded) return std::nullopt;
  return PlaybackStatus{.position_secs = std::nullopt, .duration_secs = std::nullopt, .state = PlaybackState::Stopped};
}

namespace {

void end_session(CastState& session) {
  CastState fresh;
  fresh.device_id = std::move(session.device_id);
  fresh.device_name = std::move(session.device_name);
  fresh.volume = session.volume;
  session = std::move(fresh);
}

// Some renderers (DLNA's, end_blip in their row) report a moment of position 0 with
// duration 0 as the file ends; that is no move, so the last real position stays the resume point.
bool is_end_blip(const PollTicket& ticket, const PlaybackStatus& status) {
  return renderer_driver(ticket.protocol).end_blip && status.position_secs && *status.position_secs <= 0 &&
         status.duration_secs.value_or(0.0) <= 0;
}

}  // namespace

PollApplied apply_poll_status(CastState& session, uint64_t session_generation, const PollTicket& ticket,
                              const PlaybackStatus& status) {
  PollApplied out;
  if (session.device_id != ticket.device_id || session_generation != ticket.generation) return out;

  // A receiver still opening the title it was just sent answers that nothing is loaded
  // too: only once it has reported a position does that answer mean the end.
  const bool still_loading = !status.position_secs && session.movie_id && session.position_secs <= 0;
  if (status.state == PlaybackState::Stopped && still_loading) return out;
  if (status.state == PlaybackState::Stopped) {
    // Without a polled position the resume point is the last one a poll carried.
    const double at = status.position_secs && *status.position_secs > 0 ? *status.position_secs : session.position_secs;
    if (session.movie_id) out.resume = ResumeWrite{*session.movie_id, session.episode, at};
    end_session(session);
    out.changed = true;
    return out;
  }
  if (status.position_secs && std::abs(*status.position_secs - session.position_secs) > kPositionMoveSecs &&
      !is_end_blip(ticket, status)) {
    session.position_secs = *status.position_secs;
    out.changed = true;
    if (session.movie_id) out.resume = ResumeWrite{*session.movie_id, session.episode, session.position_secs};
  }
  if (status.state != PlaybackState::Unknown) {
    const bool playing = status.state == PlaybackState::Playing;
    if (playing != session.playing) {
      session.playing = playing;
      out.changed = true;
    }
  }
  return out;
}

}  // namespace vm
