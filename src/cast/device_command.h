// The single place where a cast command reaches a renderer: it hands the command to
// the command of the renderer's kind (renderer_driver.h). No state is kept between calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "cast/session_records.h"
#include "global_state/cast_records.h"

namespace vm {

struct LoadCommand {
  std::string url;
  std::string title;
  // Asked before a Play step that follows the load (DLNA): false ends the load there
  // with Protocol kSupersededPlay. Empty: always current.
  std::function<bool()> still_current;
  // Where playback starts (the title's resume point; 0: the beginning), and the title's
  // duration when the catalog knows it (AirPlay sends the start as a fraction of it).
  double start_secs = 0.0;
  std::optional<double> duration_secs;
  // Where the media at `url` begins in the title (an HLS stream made from an offset):
  // the renderer is asked for start_secs less this, and its times are read as this plus
  // its own.
  double stream_start_secs = 0.0;
  bool operator==(const LoadCommand& o) const {
    return url == o.url && title == o.title && start_secs == o.start_secs && duration_secs == o.duration_secs &&
           stream_start_secs == o.stream_start_secs;
  }
};
// Resumes the paused media of the session where it stands.
struct ResumeCommand {
  bool operator==(const ResumeCommand&) const = default;
};
struct PauseCommand {
  bool operator==(const PauseCommand&) const = default;
};
struct StopCommand {
  bool operator==(const StopCommand&) const = default;
};
struct SeekCommand {
  double seconds = 0.0;  // as the user gave it; each protocol bounds it
  bool operator==(const SeekCommand&) const = default;
};
struct VolumeCommand {
  double level = 0.0;  // as the user gave it; each protocol bounds it
  bool operator==(const VolumeCommand&) const = default;
};
using DeviceCommand = std::variant<LoadCommand, PauseCommand, StopCommand, SeekCommand, VolumeCommand, ResumeCommand>;

// Carries out `command` on `device` (protocol and address are read). Nothing on
// success, else the renderer's CastError (Protocol "unknown renderer protocol" for a
// protocol value that is no kind); never writes to standard error.
boost::asio::awaitable<CastOutcome> send_device_command(CastDevice device, DeviceCommand command);

// The seam the hub sends its commands through; tests replace it with a recording fake.
class DeviceCommander {
 public:
  virtual ~DeviceCommander() = default;
  virtual boost::asio::awaitable<CastOutcome> send(CastDevice device, DeviceCommand command) = 0;
};

// Sends through send_device_command, one command of each kind to a device at a time
// and none while it is known unreachable (device_gate()). Load, resume and stop, which
// change what plays, share one queue per device: they reach it in the order sent.
class RendererCommander final : public DeviceCommander {
 public:
  boost::asio::awaitable<CastOutcome> send(CastDevice device, DeviceCommand command) override;
};

// The process's commander (a RendererCommander).
std::shared_ptr<DeviceCommander> default_device_commander();

}  // namespace vm
