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
                                            const PollerTimings& timings, bool start_unconfirmed) {
  if (failures >= kPollFailuresBeforeBackoff) return timings.failing;
  if (session.playing && session.movie_id && (session.position_secs <= 0 || start_unconfirmed))
    return timings.awaiting_start;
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
  const std::optional<std::string> transport =
      transport_reply ? read_transport_state(*transport_reply) : std::nullopt;
  s.state = transport_playback_state(transport);
  s.opening = transport == "TRANSITIONING";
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

PlayWatch PlayWatch::for_play(std::string url, std::optional<double> duration_secs, double start_secs,
                              Clock::time_point now) {
  PlayWatch w;
  w.url = std::move(url);
  w.duration_secs = duration_secs;
  w.start = PlayStart::Loading;
  w.alive = now;
  if (start_secs > 0) w.kept_resume = start_secs;
  return w;
}

double PlayWatch::resume_for(double position_secs) const {
  return kept_resume && position_secs < *kept_resume ? *kept_resume : position_secs;
}

MediaMatch media_match(CastProtocol protocol, const PlaybackStatus& status, const PlayWatch& watch) {
  if (status.foreign) return MediaMatch::Other;
  if (status.media_url && !status.media_url->empty() && !watch.url.empty())
    return *status.media_url == watch.url ? MediaMatch::Ours : MediaMatch::Other;
  if (!status.position_secs) return MediaMatch::Unnamed;
  if (protocol == CastProtocol::Chromecast) return MediaMatch::Ours;  // read from the media session we loaded
  if (protocol == CastProtocol::Airplay && status.duration_secs && *status.duration_secs > 0 && watch.duration_secs &&
      *watch.duration_secs > 0)
    return std::abs(*status.duration_secs - *watch.duration_secs) > kForeignDurationSecs ? MediaMatch::Other
                                                                                          : MediaMatch::Ours;
  return MediaMatch::Unnamed;
}

namespace {

// Whether two answers of ours show playback moving with the clock: a frozen position, a
// jump back (the previous item's time, then 0:00) or a jump ahead (a seek) does not.
bool advanced_with_clock(const PlayWatch::Answer& from, double position, PlayWatch::Clock::time_point at) {
  const double moved = position - from.position;
  const double elapsed = std::chrono::duration<double>(at - from.at).count();
  return moved > 0 && moved >= elapsed - kAdvanceSlackSecs && moved <= elapsed + kAdvanceSlackSecs;
}

void end_taken_over(CastState& session, PollApplied& out) {
  end_session(session);
  out.changed = true;
  out.foreign = true;
}

// A start not yet confirmed: true when the answer was used up here (the session then
// holds no position of it), false once this answer confirmed the start.
bool hold_unconfirmed(CastState& session, const PollTicket& ticket, const PlaybackStatus& status, PlayWatch& watch,
                      PlayWatch::Clock::time_point now, PlayWatch::Clock::duration load_start_limit,
                      PollApplied& out) {
  const MediaMatch match = media_match(ticket.protocol, status, watch);
  // Only a change away from our media once it was seen is a takeover.
  if (match == MediaMatch::Other && watch.start == PlayStart::Started) {
    end_taken_over(session, out);
    return true;
  }
  // An answer that names nothing but plays at a position may be ours: the clock decides.
  const bool ours = match == MediaMatch::Ours ||
                    (match == MediaMatch::Unnamed && status.position_secs && status.state != PlaybackState::Stopped);
  if (ours && watch.start == PlayStart::Loading) {
    watch.start = PlayStart::Started;
    watch.alive = now;
  }
  if (ours && watch.start == PlayStart::Started) {
    if (status.opening || status.state == PlaybackState::Paused) {
      watch.alive = now;
      watch.anchor.reset();
    } else if (status.state == PlaybackState::Playing && status.position_secs) {
      watch.saw_ours_playing = true;
      const double at = *status.position_secs;
      if (watch.anchor && advanced_with_clock(*watch.anchor, at, now)) {
        watch.start = PlayStart::Playing;
        watch.anchor.reset();
        return false;
      }
      // A position that moved at all is alive; a frozen one is a file it cannot play.
      if (!watch.anchor || at != watch.anchor->position) {
        if (watch.anchor) {
          watch.alive = now;
          watch.saw_ours_move = true;
        }
        watch.anchor = PlayWatch::Answer{at, now};
      }
    }
  }
  // Our media said it played, then stopped before its start was confirmed: the session
  // ends at once and the resume point stays as it was. Unless its position moved, it
  // never played: a renderer that gives up on a file it cannot decode goes from PLAYING
  // to STOPPED on our TrackURI, and that is a load that failed.
  if (watch.start == PlayStart::Started && match == MediaMatch::Ours && status.state == PlaybackState::Stopped &&
      watch.saw_ours_playing) {
    end_session(session);
    out.changed = true;
    if (!watch.saw_ours_move) out.load_failed = answer_text(status);
    return true;
  }
  if (now - watch.alive >= load_start_limit) {
    end_session(session);
    out.changed = true;
    out.load_failed = answer_text(status);
    return true;
  }
  if (watch.start == PlayStart::Started && ours && status.state != PlaybackState::Stopped) {
    PlaybackStatus held = status;
    held.position_secs.reset();
    status_apply_state(session, held, out);
  }
  return true;
}

// A user's seek not yet shown: true when the answer is the old place's and was used up.
bool hold_for_seek(CastState& session, const PlaybackStatus& status, PlayWatch& watch,
                   PlayWatch::Clock::time_point now, PollApplied& out) {
  const PlayWatch::Seek& seek = *watch.seek;
  const double elapsed = std::chrono::duration<double>(now - seek.since).count();
  const bool timed_out = now - seek.since >= PlayWatch::Clock::duration(kSeekSettleTime);
  if (status.position_secs) {
    const double at = *status.position_secs;
    const bool near = at >= seek.target - kPendingBehindSecs && at <= seek.target + elapsed + kPendingAheadSecs;
    if (near || timed_out) watch.seek.reset();
  }
  // Its end of playback is ours.
  if (!watch.seek || status.state == PlaybackState::Stopped) return false;
  PlaybackStatus held = status;
  held.position_secs.reset();
  status_apply_state(session, held, out);
  return true;
}

}  // namespace

PollApplied apply_poll_status(CastState& session, uint64_t session_generation, const PollTicket& ticket,
                              const PlaybackStatus& polled, PlayWatch* watch,
                              std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::duration load_start_limit) {
  PollApplied out;
  if (session.device_id != ticket.device_id || session_generation != ticket.generation) return out;
  PlaybackStatus status = polled;
  if (watch && status.position_secs) *status.position_secs += watch->offset_secs;
  if (watch && watch->control) {
    const PlayWatch::Control& control = *watch->control;
    const PlaybackState before = control.playing ? PlaybackState::Paused : PlaybackState::Playing;
    if (now - control.since >= PlayWatch::Clock::duration(kControlSettleTime)) watch->control.reset();
    else if (status.state == before) status.state = control.playing ? PlaybackState::Playing : PlaybackState::Paused;
  }

  if (watch && session.movie_id) {
    if (watch->start != PlayStart::Playing &&
        hold_unconfirmed(session, ticket, status, *watch, now, load_start_limit, out))
      return out;
    // Someone else's video: its time is no resume point of ours, and the last one
    // written stays.
    const MediaMatch match = media_match(ticket.protocol, status, *watch);
    if (match == MediaMatch::Other) {
      end_taken_over(session, out);
      return out;
    }
    if (ticket.protocol == CastProtocol::Airplay && !watch->duration_secs && status.duration_secs &&
        *status.duration_secs > 0)
      watch->duration_secs = status.duration_secs;
    if (watch->seek && hold_for_seek(session, status, *watch, now, out)) return out;
  }

  // A receiver still opening the title it was just sent answers that nothing is loaded
  // too: only once it has reported a position does that answer mean the end.
  const bool still_loading = !status.position_secs && session.movie_id && session.position_secs <= 0;
  if (status.state == PlaybackState::Stopped && still_loading) return out;
  if (status.state == PlaybackState::Stopped) {
    // Without a polled position the resume point is the last one a poll carried.
    double at = status.position_secs && *status.position_secs > 0 ? *status.position_secs : session.position_secs;
    if (watch) at = watch->resume_for(at);
    if (session.movie_id) out.resume = ResumeWrite{*session.movie_id, session.episode, at};
    end_session(session);
    out.changed = true;
    return out;
  }
  if (status.position_secs && std::abs(*status.position_secs - session.position_secs) > kPositionMoveSecs &&
      !is_end_blip(ticket, status)) {
    session.position_secs = *status.position_secs;
    out.changed = true;
    // Below a start point it never reached the session follows the renderer, and the
    // resume point stays until playback passes it.
    const bool below_kept = watch && watch->kept_resume && session.position_secs < *watch->kept_resume;
    if (watch && watch->kept_resume && !below_kept) watch->kept_resume.reset();
    if (session.movie_id && !below_kept)
      out.resume = ResumeWrite{*session.movie_id, session.episode, session.position_secs};
  }
  status_apply_state(session, status, out);
  return out;
}

}  // namespace vm
