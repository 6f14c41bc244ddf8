// The records shared by all cast code: devices, the session, controls and errors. The
// hub that holds them lives with the casting code (cast/hub.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace vm {

enum class CastProtocol : uint8_t { Dlna = 0, Chromecast = 1, Airplay = 2 };
// "dlna", "chromecast", "airplay"
const char* cast_protocol_name(CastProtocol p);

struct CastCapabilities {
  bool pause = true;
  bool seek = true;
  bool volume = true;
};

struct CastDevice {
  std::string id;  // "{protocol}:{address}"
  std::string name;
  CastProtocol protocol = CastProtocol::Dlna;
  std::string address;
  CastCapabilities capabilities;
  bool online = true;
};
std::string cast_device_json(const CastDevice& d);

struct CastState {
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<int64_t> movie_id;
  int64_t episode = 0;
  std::optional<std::string> title;
  bool playing = false;
  double position_secs = 0.0;
  double volume = 1.0;
  std::optional<std::string> mode;
  bool operator==(const CastState&) const = default;
};

// The nine members in order, written into an open object (used by the event writer).
namespace json { class Writer; }
void write_cast_state_members(json::Writer& w, const CastState& s);
// {"deviceId":…,…,"mode":…}
std::string cast_state_json(const CastState& s);

struct CastControl {
  enum class Kind : uint8_t { Pause = 0, Stop = 1, Seek = 2, Volume = 3 } kind = Kind::Pause;
  double value = 0.0;  // seconds for Seek, level for Volume
};

struct CastError {
  enum class Kind : uint8_t {
    DeviceNotFound, ServerNotRunning, MovieNotFound, EpisodeNotFound, Unsupported,
    PairingRequired, Busy, Timeout, NotStreamable, Protocol,
  };
  Kind kind = Kind::Protocol;
  std::string text_field;  // id (DeviceNotFound), message (Unsupported, Protocol), device (PairingRequired)
  int64_t id = 0;          // MovieNotFound id, EpisodeNotFound movieId
  int64_t episode = 0;     // EpisodeNotFound
  // Protocol only: no renderer answered (refused, timed out, unreachable), as opposed to
  // a renderer that answered with a fault. Not part of the wire form.
  bool no_answer = false;

  static CastError device_not_found(std::string id) { return {Kind::DeviceNotFound, std::move(id), 0, 0}; }
  static CastError server_not_running() { return {Kind::ServerNotRunning, {}, 0, 0}; }
  static CastError movie_not_found(int64_t id) { return {Kind::MovieNotFound, {}, id, 0}; }
  static CastError episode_not_found(int64_t movie_id, int64_t episode) {
    return {Kind::EpisodeNotFound, {}, movie_id, episode};
  }
  static CastError unsupported(std::string m) { return {Kind::Unsupported, std::move(m), 0, 0}; }
  static CastError pairing_required(std::string device) { return {Kind::PairingRequired, std::move(device), 0, 0}; }
  static CastError busy() { return {Kind::Busy, {}, 0, 0}; }
  static CastError timeout() { return {Kind::Timeout, {}, 0, 0}; }
  static CastError not_streamable() { return {Kind::NotStreamable, {}, 0, 0}; }
  static CastError protocol(std::string m) { return {Kind::Protocol, std::move(m), 0, 0}; }
  static CastError no_answer_from(std::string m) { return {Kind::Protocol, std::move(m), 0, 0, true}; }

  const char* kind_name() const;  // "deviceNotFound", …
  std::string text() const;       // the display texts ("device not found: {}", …)
  int http_status() const;
  // `kind` first, then the fields in declared order (the HTTP routes).
  std::string json() const;
  // The same members sorted by byte order of their names (the desktop commands).
  std::string json_sorted() const;
};

// The error text of a play that a later operation superseded.
inline constexpr const char* kSupersededPlay = "superseded by a later cast operation";

}  // namespace vm
