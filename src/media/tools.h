// Where the two external tools come from: a `velmarin-{name}` shipped beside the
// executable wins, else the bare name, which the process start looks up on PATH.
#pragma once

#include <optional>
#include <string>

namespace vm {

// `exe_dir` joined with "velmarin-" + name when that path exists (links followed),
// otherwise `name`. Looked up afresh on every call; never fails.
std::string sidecar_path(const std::string& name, const std::optional<std::string>& exe_dir);
// The same with the running executable's directory.
std::string sidecar_path(const std::string& name);

std::string ffmpeg_path();
std::string ffprobe_path();

}  // namespace vm
