// The records shared by all cast code and the cast hub's shared state. The hub's
// operations (discover, select, play, control) live with the casting code.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "global_state/db.h"
#include "global_state/lan_address.h"
#include "global_state/notifier.h"
#include "global_state/sse_bus.h"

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

// Defined with the device commands; the hub's operations reach renderers only through it.
class DeviceCommander;

// The cast hub's shared state: one for the whole run. The operations are defined with
// the casting code; a failed one changes nothing and publishes nothing (except a Stop
// that no renderer answered, see control), a successful one publishes the new session
// as one `cast` event.
struct CastHub {
  Notifier wake;  // wakes the position poller
  std::mutex devices_mutex;
  std::unordered_map<std::string, CastDevice> devices;
  std::mutex session_mutex;
  CastState session;
  // Under session_mutex: moves on with every change an operation makes to the session,
  // so a poll started before it never applies to what came after.
  uint64_t session_generation = 0;
  // Under session_mutex: moves on with every play, select and stop, so that a play they
  // superseded neither starts playback nor writes the session when its load returns.
  uint64_t play_generation = 0;
  // Under session_mutex: the device of the latest play while no select or stop came
  // after it ("" otherwise).
  std::string play_device;

  // Null: the process's default commander.
  std::shared_ptr<DeviceCommander> commander;

  Result<CastDevice, CastError> find_device(const std::string& id);
  CastState snapshot();

  // Makes a device of the last discovery the session's device, with no title loaded.
  // Sends nothing to any renderer.
  Result<CastState, CastError> select(const SseBus& bus, const std::string& device_id);
  // Loads a title on a renderer and starts following it: the file itself for DLNA and
  // AirPlay, for a Chromecast the file or an HLS stream as its playability says.
  // `address` is the LAN server's (none while it is stopped: ServerNotRunning after the
  // device lookup). Wakes the poller on success. A play that a later play, select or
  // stop superseded sends no Play step, writes nothing, stops the renderer when its
  // load had already started playback (unless a later play went to the same device)
  // and fails with Protocol kSupersededPlay.
  boost::asio::awaitable<Result<CastState, CastError>> play(DbHandle db, SseBus bus, std::string device_id,
                                                            int64_t movie_id, int64_t episode,
                                                            std::optional<SocketAddrV4> address,
                                                            std::string media_capability);
  // Pause, stop, seek or volume on a renderer; the session changes only once the
  // renderer accepted. Stop writes the session's last position as resume point. A Stop
  // that no renderer answered (no_answer) still ends the session, saves the resume
  // point and publishes, then fails with that error so the caller can say so.
  boost::asio::awaitable<Result<CastState, CastError>> control(DbHandle db, SseBus bus, std::string device_id,
                                                               CastControl request);
};

}  // namespace vm
