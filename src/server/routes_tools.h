// What the library, file and stream routes take from the outside world, with the
// production defaults; tests give their own session manager or tool paths.
#pragma once

#include <functional>
#include <string>

namespace vm {

class HlsManager;

struct RouteTools {
  std::function<std::string()> ffprobe;  // empty: ffprobe_path()
  std::function<std::string()> ffmpeg;   // empty: ffmpeg_path()
  HlsManager* hls = nullptr;             // null: the process-wide hls_sessions()

  std::string ffprobe_program() const;
  std::string ffmpeg_program() const;
  HlsManager& sessions() const;
};

}  // namespace vm
