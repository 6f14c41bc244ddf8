/*
 * Picks at each call the injected tool path or session manager if one is set, else the
 * process-wide default.
 */
#include "server/routes_tools.h"

#include "media/hls_sessions.h"
#include "media/tools.h"

namespace vm {

std::string RouteTools::ffprobe_program() const { return ffprobe ? ffprobe() : ffprobe_path(); }
std::string RouteTools::ffmpeg_program() const { return ffmpeg ? ffmpeg() : ffmpeg_path(); }
HlsManager& RouteTools::sessions() const { return hls ? *hls : hls_sessions(); }

}  // namespace vm
