// The library scan: walks every place's folder tree without the catalog lock, groups the
// video files into single movies and series, and reconciles the `movie` table with what
// it found in one write transaction. Progress goes to the window as
// "library:scan-progress"; the refresh summary is announced by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "global_state/db.h"
#include "global_state/sse_bus.h"
#include "global_state/sse_event.h"
#include "library/app_handle.h"

namespace vm {

inline constexpr std::string_view kScanProgressEvent = "library:scan-progress";
inline constexpr std::string_view kLibraryRefreshEvent = "library:refresh";
// The place's folder is depth 0; directories down to this many levels below it are read.
inline constexpr int kMaxWalkDepth = 32;
inline constexpr std::chrono::milliseconds kScanProgressInterval{100};

struct ScanProgress {
  std::string path;    // the directory or file just visited
  uint64_t found = 0;  // matching files so far, over the places walked and the current one
  bool operator==(const ScanProgress&) const = default;
};
// {"path":…,"found":…}
std::string scan_progress_json(const ScanProgress& p);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Throttles progress reports: the first report of a scan is emitted at once, later ones
// when `interval` has passed since the last emit attempt; in between only the newest
// report is kept. Emit failures are ignored.
class ScanProgressReporter {
 public:
  explicit ScanProgressReporter(AppHandle& app, std::chrono::milliseconds interval = kScanProgressInterval,
                                SteadyClock clock = {});
  // A report with a path (raw bytes from the disk) and the current place's count.
  void report(std::string_view path, uint64_t place_count);
  // The current place is done; the next place's counts continue from its total.
  void next_place();
  // Emits a report still pending.
  void flush();
  // When the last emit was attempted; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last_emit() const { return last_emit_; }

 private:
  void emit_pending(std::chrono::steady_clock::time_point now);

  AppHandle& app_;
  std::chrono::milliseconds interval_;
  SteadyClock clock_;
  uint64_t base_ = 0;
  uint64_t place_count_ = 0;
  bool has_pending_ = false;
  std::string pending_path_;
  uint64_t pending_found_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_emit_;
};

// A walk in which no call of the file system came back for this long is given up: the
// place's rows stay.
inline constexpr std::chrono::milliseconds kWalkStallLimit{30000};
// A place's folder that has not answered its first stat and listing by then does not
// answer: the place is kept as it is and the other places are written. As long as a
// stall: a disk or NAS in standby takes many seconds to spin up.
inline constexpr std::chrono::milliseconds kFirstAnswerLimit = kWalkStallLimit;

struct ScanOptions {
  std::chrono::milliseconds progress_interval = kScanProgressInterval;
  // Read by the walk's threads, possibly at once, and by a walk given up on after the
  // scan has returned; empty: std::chrono::steady_clock.
  SteadyClock clock;
  std::chrono::milliseconds first_answer_limit = kFirstAnswerLimit;
  std::chrono::milliseconds stall_limit = kWalkStallLimit;
};

// Runs one refresh. A folder that cannot be opened or listed counts as not walked: the
// rows below it stay untouched (for a place's folder, all of the place's rows: an
// unplugged disk). A place's folder recorded as a mount point that is none now keeps its
// rows whatever it lists, and so does one that lists nothing while that is not known
// yet; an emptied folder loses them, unless it is a mount of its own (a disk or share not
// there yet: named in `away`). Rows remember the file system they were found on: when
// another one holds their folder now they stay as a disk that is away, and when theirs
// is mounted at another folder of the place they follow it there. FIFOs, sockets and devices are no titles. Each
// place is walked on threads of its own: a place that does not answer in time, or whose
// walk stops moving, keeps its rows and counts in `not_answering` (named in
// `not_answering_places`); its threads are left
// to end when the file system answers. Cover files of removed rows are deleted only
// when they lie inside the data directory's `cover` folder. Fails with SQLite's text;
// nothing of the write phase persists then.
Result<RefreshSummary> scan_library(const DbHandle& db, AppHandle& app, const ScanOptions& options = {});

// The naming rule: a file with name stem `stem` in a folder named `folder` is an episode
// of that folder when the stem without trailing numerals holds no letter or numeral, or
// (case-folded) extends the folder's name.
bool is_episode_of_folder(std::string_view stem, std::string_view folder);

// Emits "library:refresh" with the summary; answers the shell's emit error.
Status emit_library_refresh(AppHandle& app, const RefreshSummary& summary);
// Announces titles whose record changed outside a scan (a new cover): publishes a
// "refresh" event with `ids` as `updated` on the bus, then emits "library:refresh",
// ignoring an emit failure. Nothing happens for an empty list.
void publish_library_updated(const SseBus& bus, AppHandle& app, const std::vector<int64_t>& ids);

}  // namespace vm
