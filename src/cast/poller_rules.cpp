// The poller's decisions, apart from the loop and the renderers: the sleep, the end
// rule and how one poll result changes the session.
#include <cmath>

#include "core/text.h"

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
  s.media_url = position->track_uri;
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

void status_apply_state(CastState& session, const PlaybackStatus& status, PollApplied& out) {
  if (status.state == PlaybackState::Unknown) return;
  const bool playing = status.state == PlaybackState::Playing;
  if (playing != session.playing) {
    session.playing = playing;
    out.changed = true;
  }
}

// AirPlay names no media: a duration other than the file's is another video's.
bool airplay_duration_differs(const PollTicket& ticket, const PlaybackStatus& status, const PlayWatch& watch) {
  return ticket.protocol == CastProtocol::Airplay && status.duration_secs && *status.duration_secs > 0 &&
         watch.duration_secs && *watch.duration_secs > 0 &&
         std::abs(*status.duration_secs - *watch.duration_secs) > kForeignDurationSecs;
}

// Whether the renderer plays something else than what velmarin loaded. An AirPlay
// duration is learnt from the first answer when the catalog has none. Before a new
// play's start was confirmed, another AirPlay duration is the previous video's, still
// shown while the receiver opens ours: not yet started, not another sender's.
bool plays_other_media(const PollTicket& ticket, const PlaybackStatus& status, PlayWatch& watch) {
  if (status.foreign) return true;
  if (status.media_url && !status.media_url->empty() && !watch.url.empty() && *status.media_url != watch.url)
    return true;
  if (ticket.protocol != CastProtocol::Airplay || !status.duration_secs || *status.duration_secs <= 0) return false;
  if (!watch.duration_secs || *watch.duration_secs <= 0) {
    // Not from the first answers of a new play: they may still be the previous video's.
    if (!watch.pending) watch.duration_secs = status.duration_secs;
    return false;
  }
  return !(watch.pending && watch.pending->load) && airplay_duration_differs(ticket, status, watch);
}

// An answer that names our own media: the DLNA TrackURI we sent, a Chromecast status
// that is not foreign (it is read from the media session we loaded), or an AirPlay
// duration that is the file's.
bool surely_ours(const PollTicket& ticket, const PlaybackStatus& status, const PlayWatch& watch) {
  if (status.foreign) return false;
  if (ticket.protocol == CastProtocol::Chromecast) return true;
  if (ticket.protocol == CastProtocol::Airplay)
    return status.duration_secs && watch.duration_secs && !airplay_duration_differs(ticket, status, watch);
  return status.media_url && !watch.url.empty() && *status.media_url == watch.url;
}

std::string answer_text(const PlaybackStatus& status) {
  if (status.position_secs) return "position " + to_fixed(*status.position_secs, 1);
  switch (status.state) {
    case PlaybackState::Playing: return "playing, no position";
    case PlaybackState::Paused: return "paused, no position";
    case PlaybackState::Stopped: return "nothing loaded";
    case PlaybackState::Unknown: break;
  }
  return "no position";
}

}  // namespace

PollApplied apply_poll_status(CastState& session, uint64_t session_generation, const PollTicket& ticket,
                              const PlaybackStatus& status, PlayWatch* watch,
                              std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::duration load_start_limit) {
  PollApplied out;
  if (session.device_id != ticket.device_id || session_generation != ticket.generation) return out;

  if (watch && session.movie_id) {
    // Someone else's video: its time is no resume point of ours, and the last one
    // written stays.
    if (plays_other_media(ticket, status, *watch)) {
      end_session(session);
      out.changed = true;
      out.foreign = true;
      return out;
    }
    if (watch->pending) {
      PlayWatch::Pending& p = *watch->pending;
      const double elapsed = std::chrono::duration<double>(now - p.since).count();
      const bool timed_out = now - p.since >= (p.load ? load_start_limit
                                                       : std::chrono::steady_clock::duration(kSeekSettleTime));
      // The previous video's answer confirms nothing of ours.
      if (status.position_secs && !(p.load && airplay_duration_differs(ticket, status, *watch))) {
        const double at = *status.position_secs;
        if (at > 0) p.saw_position = true;
        // A new play is confirmed only once it moved: a receiver that cannot open the
        // file answers 0 for ever.
        const bool moved = !p.load || at > 0 || status.state == PlaybackState::Paused;
        const bool near = at >= p.target - kPendingBehindSecs && at <= p.target + elapsed + kPendingAheadSecs;
        // Long after it was asked, a position far from the target is where it plays.
        if ((near && moved) || (timed_out && p.saw_position) || (timed_out && !p.load)) watch->pending.reset();
      }
      // Our own media played, then stopped (on the TV) before its start was confirmed: the
      // session ends, and the resume point stays as it was.
      if (watch->pending && p.load && status.state == PlaybackState::Stopped && p.saw_ours_playing) {
        end_session(session);
        out.changed = true;
        return out;
      }
      if (watch->pending && p.load && status.state == PlaybackState::Playing && surely_ours(ticket, status, *watch))
        p.saw_ours_playing = true;
      if (watch->pending && p.load && timed_out) {
        end_session(session);
        out.changed = true;
        out.load_failed = answer_text(status);
        return out;
      }
      // A seek's end of playback is ours; a new play's is the previous media's.
      if (watch->pending && (p.load || status.state != PlaybackState::Stopped)) {
        PlaybackStatus held = status;
        held.position_secs.reset();
        if (held.state != PlaybackState::Stopped) status_apply_state(session, held, out);
        return out;
      }
    }
  }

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
  status_apply_state(session, status, out);
  return out;
}

}  // namespace vm
