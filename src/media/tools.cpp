/*
 * Picks the path for an external tool by a plain existence check, with the bare name as the answer
 * whenever that check fails for whatever reason. It does not test that the entry can be executed.
 */
#include "media/tools.h"

#include <sys/stat.h>

#include "core/subprocess.h"

namespace vm {

std::string sidecar_path(const std::string& name, const std::optional<std::string>& exe_dir) {
  if (!exe_dir || exe_dir->empty()) return name;
  std::string candidate = *exe_dir;
  if (candidate.back() != '/') candidate += '/';
  candidate += "velmarin-" + name;
  struct stat st;
  if (::stat(candidate.c_str(), &st) == 0) return candidate;
  return name;
}

std::string sidecar_path(const std::string& name) { return sidecar_path(name, executable_dir()); }

std::string ffmpeg_path() { return sidecar_path("ffmpeg"); }
std::string ffprobe_path() { return sidecar_path("ffprobe"); }

}  // namespace vm
