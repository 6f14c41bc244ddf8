// The cast hub: the registry of the last discovery, the one cast session and the
// operations that change them (select, play, control), with the steps they share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cast/cast_url.h"
#include "cast/device_command.h"
#include "cast/poller.h"
#include "global_state/cast_records.h"
#include "global_state/db.h"
#include "global_state/lan_address.h"
#include "global_state/notifier.h"
#include "global_state/sse_bus.h"
#include "media/hls_sessions.h"

namespace vm {

// The product's name, the session title of a movie without one.
inline constexpr const char* kUntitledCastTitle = "Velmarin";


// The HLS stream a Chromecast session plays: made by `hls_session` from `start_secs` of
// the title's file, served at `served` with `capability`.
struct CastStream {
  std::string hls_session;
  double start_secs = 0.0;
  int64_t movie_id = 0;
  std::string file;
  bool transcode = false;
  SocketAddrV4 served;
  std::string capability;
  std::string title;
  std::optional<double> duration_secs;
};

// One for the whole run. Its two locks (registry, session) are held for one step each,
// never together and never across a renderer request. A failed operation changes
// nothing and publishes nothing (except a Stop that no renderer answered, see control);
// a successful one publishes the new session as one `cast` event.
class CastHub {
 public:
  // The registry. Lookups answer copies.
  Result<CastDevice, CastError> find_device(const std::string& id) const;
  // Every device, in no particular order.
  std::vector<CastDevice> devices() const;
  // The whole registry becomes `devices`, keyed by id (the first of an id wins).
  void replace_devices(const std::vector<CastDevice>& devices);
  // Adds a device, or replaces the one with its id.
  void add_device(const CastDevice& device);

  CastState snapshot() const;

  // The session and its generation, read together: the generation moves on with every
  // change an operation makes, so a poll started before it never applies to what came
  // after.
  struct SessionView {
    CastState state;
    uint64_t generation = 0;
  };
  SessionView session_view() const;
  // Applies a poll's result under the session lock (apply_poll_status). `after` is the
  // session once it changed, else left alone.
  PollApplied apply_poll(const PollTicket& ticket, const PlaybackStatus& status, CastState& after,
                         std::chrono::steady_clock::duration load_start_limit = kLoadStartLimit);
  // Whether the session's play has not yet shown its own media playing.
  bool start_unconfirmed() const;
  // Sets the session outright, as an operation would (a poll in flight then applies to
  // nothing); publishes nothing and sends nothing to any renderer.
  void replace_session(CastState state);

  // Wakes the position poller.
  Notifier& wake() { return wake_; }
  // Moves on with every control a renderer accepted: the poller then counts its
  // failures afresh.
  uint64_t answered_controls() const { return answered_controls_.load(); }

  // How play finds the local address towards a device; empty: route_source_towards.
  void use_route_lookup(RouteLookup lookup);

  // The commander the operations use; null: the process's default.
  void use_commander(std::shared_ptr<DeviceCommander> commander);
  std::shared_ptr<DeviceCommander> active_commander() const;

  // Makes a device of the last discovery the session's device, with no title loaded.
  // Sends nothing to any renderer.
  Result<CastState, CastError> select(const SseBus& bus, const std::string& device_id);
  // The same title and episode on the session's device while it is paused resumes it
  // there, at its position; only when the renderer refuses is it loaded anew. Otherwise
  // loads a title on a renderer from its resume point and starts following it: the file itself for DLNA and
  // AirPlay, for a Chromecast the file or an HLS stream as its playability says.
  // `address` is the LAN server's (none while it is stopped: ServerNotRunning after the
  // device lookup); the media URL is built on cast_server_address of it. Wakes the poller on success. A play that a later play, select or
  // stop superseded sends no Play step, writes nothing, stops the renderer when its
  // load had already started playback (unless a later play went to the same device)
  // and fails with Protocol kSupersededPlay.
  boost::asio::awaitable<Result<CastState, CastError>> play(DbHandle db, SseBus bus, std::string device_id,
                                                            int64_t movie_id, int64_t episode,
                                                            std::optional<SocketAddrV4> address,
                                                            std::string media_capability);
  // Pause, stop, seek or volume on a renderer; the session changes only once the
  // renderer accepted. A seek of a Chromecast's HLS stream to a point before its start
  // or beyond what its playlist lists so far starts the stream anew at the target and
  // loads it. Stop writes the session's last position as resume point, a seek
  // its target. After the poller saw another sender's media take over the device, a
  // pause or seek sends nothing (Protocol "{name} is playing something else") and a stop
  // only ends the session. A Stop
  // that no renderer answered (no_answer) still ends the session, saves the resume
  // point and publishes, then fails with that error so the caller can say so.
  boost::asio::awaitable<Result<CastState, CastError>> control(DbHandle db, SseBus bus, std::string device_id,
                                                               CastControl request);

 private:
  // The seek of control when it needs a new stream (see control); none when a plain
  // seek reaches the target.
  boost::asio::awaitable<std::optional<Result<CastState, CastError>>> seek_by_restream(DbHandle db, SseBus bus,
                                                                                       CastDevice device, double target);

  Notifier wake_;
  std::atomic<uint64_t> answered_controls_{0};
  mutable std::mutex devices_mutex_;
  std::unordered_map<std::string, CastDevice> devices_;
  mutable std::mutex session_mutex_;
  CastState session_;
  uint64_t session_generation_ = 0;
  // Moves on with every play, select and stop, so that a play they superseded neither
  // starts playback nor writes the session when its load returns.
  uint64_t play_generation_ = 0;
  // The device of the latest play while no select or stop came after it ("" otherwise).
  std::string play_device_;
  PlayWatch watch_;  // what the session's renderer was sent
  // The device whose session ended because other media took it over ("" otherwise).
  std::string foreign_device_;
  // The session's HLS stream, while its renderer was sent one; checked against watch_.url.
  std::optional<CastStream> stream_;
  std::shared_ptr<DeviceCommander> commander_;  // under session_mutex_
  RouteLookup route_lookup_;                    // under session_mutex_
};

// Stop on the renderer.
boost::asio::awaitable<CastOutcome> stop_device(DeviceCommander& commander, CastDevice device);

// Starts (or reuses) the HLS session of a Chromecast cast from `start_secs` of the file
// with the ffmpeg that ffmpeg_path() finds. Blocks: run it on the blocking pool.
Result<HlsStart, HlsError> start_cast_hls(const std::string& file_path, int64_t movie_id, bool transcode,
                                          double start_secs = 0.0);

}  // namespace vm
