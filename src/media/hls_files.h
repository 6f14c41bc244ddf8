// The HLS root folder and the files of its sessions: the private per-user root in the
// shared temporary directory, each session's folder, the playlist that ffmpeg writes,
// its log and the space a session takes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vm {

inline constexpr size_t kLogTailBytes = 2048;

struct SessionPaths {
  std::string dir;
  std::string canonical_dir;
};

// temp_dir() joined with "velmarin-hls-{uid}": per user, so that no other local user can
// pre-create it. Creates nothing.
std::string hls_root_dir();
// Removes `root` with everything in it; a missing root is no error, and a root that is
// not our own directory is refused rather than emptied.
Status remove_hls_root(const std::string& root);
// remove_hls_root(hls_root_dir()), printing "stale HLS temp root not removed: {}".
void remove_stale_hls_root();

// Makes the session folder root/id, private like the root (which is made private too,
// its parents created); fails with the text of the step that failed.
Result<SessionPaths> make_session_dir(const std::string& root, const std::string& id);
// Removes a session folder with what it holds; failures are ignored.
void remove_session_dir(const std::string& dir);

enum class PlaylistWait { Ready, Ended, Late };
// Waits until dir/master.m3u8 exists (Ready), `ended` (asked at every check) says that its
// writer has ended without it (Ended), or `limit` has passed or `closing` turned true
// (Late).
PlaylistWait wait_for_playlist(const std::string& dir, std::chrono::milliseconds limit,
                               std::chrono::milliseconds poll_every, const std::atomic<bool>& closing,
                               const std::function<bool()>& ended);
// The last 2048 bytes of dir/ffmpeg.log, lossy UTF-8, trimmed; none when unreadable or
// blank.
std::optional<std::string> ffmpeg_log_tail(const std::string& dir);
// The last line of ffmpeg.log in `dir` (its last 16 KiB) that ffmpeg logged as an error,
// written "{component}: {message}" or just the message; none when there is none. Needs
// the log's level tags (-loglevel level+…). The lines ffmpeg adds once it gives up
// ("Conversion failed!", "Error parsing global options: …") count only when no other
// error line is there, and repeat counts never.
std::optional<std::string> ffmpeg_error_line(const std::string& dir);
// The same for a log's text.
std::optional<std::string> last_error_line(std::string_view log);
// Total size of the regular files directly in `dir` (links and subdirectories count
// nothing); none when `dir` cannot be listed.
std::optional<uint64_t> regular_file_bytes(const std::string& dir);

}  // namespace vm
