/*
 * Turns cast records into the JSON that clients read, and maps each cast error to a name, a
 * display text and an HTTP status. Both error writers hand a callback to one shared function,
 * which picks the members by error kind and passes values already encoded as JSON. The two outputs
 * therefore carry the same members and differ in their order.
 */
#include "global_state/cast_records.h"

#include "core/json_writer.h"

namespace vm {

const char* cast_protocol_name(CastProtocol p) {
  switch (p) {
    case CastProtocol::Dlna: return "dlna";
    case CastProtocol::Chromecast: return "chromecast";
    case CastProtocol::Airplay: return "airplay";
  }
  // Reached only by a value outside the enum. With no default in the switch, a compiler can warn
  // when a new protocol has no case.
  return "dlna";
}

std::string cast_device_json(const CastDevice& d) {
  json::Writer w;
  w.begin_object()
      .member("id", d.id)
      .member("name", d.name)
      .member("protocol", cast_protocol_name(d.protocol))
      .member("address", d.address)
      .key("capabilities")
      .begin_object()
      .member("pause", d.capabilities.pause)
      .member("seek", d.capabilities.seek)
      .member("volume", d.capabilities.volume)
      .end_object()
      .member("online", d.online)
      .end_object();
  return w.take();
}

void write_cast_state_members(json::Writer& w, const CastState& s) {
  w.member("deviceId", s.device_id)
      .member("deviceName", s.device_name)
      .member("movieId", s.movie_id)
      .member("episode", s.episode)
      .member("title", s.title)
      .member("playing", s.playing)
      .member("positionSecs", s.position_secs)
      .member("volume", s.volume)
      .member("mode", s.mode);
}

std::string cast_state_json(const CastState& s) {
  json::Writer w(128);
  w.begin_object();
  // Adds members only; the begin and end calls around it supply the braces, so the same members
  // can also go into a larger object.
  write_cast_state_members(w, s);
  w.end_object();
  return w.take();
}

const char* CastError::kind_name() const {
  switch (kind) {
    case Kind::DeviceNotFound: return "deviceNotFound";
    case Kind::ServerNotRunning: return "serverNotRunning";
    case Kind::MovieNotFound: return "movieNotFound";
    case Kind::EpisodeNotFound: return "episodeNotFound";
    case Kind::Unsupported: return "unsupported";
    case Kind::PairingRequired: return "pairingRequired";
    case Kind::Busy: return "busy";
    case Kind::Timeout: return "timeout";
    case Kind::NotStreamable: return "notStreamable";
    case Kind::Protocol: return "protocol";
  }
  return "protocol";
}

// Which fields matter depends on the kind: episode_not_found(7, 3) reads "episode 3 not found for
// movie 7", while the Busy and Timeout texts use no field at all.
std::string CastError::text() const {
  switch (kind) {
    case Kind::DeviceNotFound: return "device not found: " + text_field;
    case Kind::ServerNotRunning: return "LAN server not running";
    case Kind::MovieNotFound: return "movie not found: " + std::to_string(id);
    case Kind::EpisodeNotFound:
      return "episode " + std::to_string(episode) + " not found for movie " + std::to_string(id);
    case Kind::Unsupported: return "unsupported: " + text_field;
    case Kind::PairingRequired: return text_field + " requires AirPlay pairing";
    case Kind::Busy: return "transcode queue is full";
    case Kind::Timeout: return "transcode timed out";
    case Kind::NotStreamable: return "movie cannot be streamed to this device";
    case Kind::Protocol: return text_field;
  }
  return text_field;
}

int CastError::http_status() const {
  switch (kind) {
    case Kind::DeviceNotFound:
    case Kind::MovieNotFound:
    case Kind::EpisodeNotFound: return 404;
    case Kind::ServerNotRunning:
    case Kind::Busy: return 503;
    case Kind::Unsupported:
    case Kind::NotStreamable: return 400;
    case Kind::PairingRequired: return 409;
    case Kind::Timeout: return 504;
    // no_answer plays no part here: a renderer that stayed silent and one that answered with a
    // fault both give 502.
    case Kind::Protocol: return 502;
  }
  return 500;
}

namespace {

// Calls add(name, value) once per extra member, with value as finished JSON text: strings go
// through json::quote, numbers are plain digits. A new case must keep to this, since the callbacks
// do no quoting of their own.
template <class Add>
void cast_error_fields(const CastError& e, Add&& add) {
  using K = CastError::Kind;
  switch (e.kind) {
    case K::DeviceNotFound: add("id", json::quote(e.text_field)); break;
    case K::MovieNotFound: add("id", std::to_string(e.id)); break;
    case K::EpisodeNotFound:
      add("movieId", std::to_string(e.id));
      add("episode", std::to_string(e.episode));
      break;
    case K::Unsupported:
    case K::Protocol: add("message", json::quote(e.text_field)); break;
    case K::PairingRequired: add("device", json::quote(e.text_field)); break;
    // ServerNotRunning, Busy, Timeout and NotStreamable carry nothing beyond their kind.
    default: break;
  }
}

}  // namespace

std::string CastError::json() const {
  json::Writer w;
  w.begin_object().member("kind", kind_name());
  // raw() because the value is already encoded; writing it as a string would quote it twice. For
  // episode_not_found(7, 3) the result is {"kind":"episodeNotFound","movieId":7,"episode":3}.
  cast_error_fields(*this, [&](const char* k, const std::string& v) { w.key(k).raw(v); });
  w.end_object();
  return w.take();
}

std::string CastError::json_sorted() const {
  json::SortedObject o;
  // Quoted by hand, as add() is given JSON text for the other members too. An episode error comes
  // out as episode, kind, movieId.
  o.add("kind", json::quote(kind_name()));
  cast_error_fields(*this, [&](const char* k, std::string v) { o.add(k, std::move(v)); });
  return o.finish();
}

}  // namespace vm
