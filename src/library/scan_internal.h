// The pieces of the library scan (scan.h), shared between its files and used nowhere
// else: the name rules, the walk's tree of directories, mount detection, the merge into
// movies and series, the write phase, and the walk's view of progress.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"
#include "global_state/db.h"
#include "global_state/sse_event.h"
#include "library/app_handle.h"
#include "library/catalog.h"
#include "library/scan.h"

namespace vm::scan_detail {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

inline std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out += dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// --- Names (scan_names.cpp) ---

// Whether the name's extension, lower-cased, is one of `extensions` (lower case).
bool extension_matches(const std::vector<std::string>& extensions, std::string_view name);
// is_episode_of_folder with the folder's name lower-cased already, once for its files.
bool episode_rule(std::string_view stem, std::string_view folder_lower);
bool under_any(std::string_view rel, const std::vector<std::string>& dirs);
bool strictly_under_any(std::string_view rel, const std::vector<std::string>& dirs);

// --- Mounts (scan_mounts.cpp) ---

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};
struct DirIdHash {
  size_t operator()(const DirId& d) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(d.ino) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(d.dev));
  }
};

// A directory's identity and the mount it belongs to. The mount id tells a bind mount of
// a folder on the same device from that folder's parent, which the device cannot.
struct DirIdentity {
  DirId id;
  std::optional<uint64_t> mount;
};

// statx(2) of `name` below `dirfd`; none when it fails.
std::optional<DirIdentity> identify(int dirfd, const char* name, int flags);
// Whether `self` is a mount of its own below `parent`: another device, or another mount
// of the same one (a bind mount).
bool mounted_below(const DirIdentity& self, const DirIdentity& parent);
// Names the file system of `fd` (a mount's root, `self` its identity) so that two disks
// of one label differ and one disk keeps its name when mounted again: the device's UUID
// where it can be read, else the fsid with the file system type (ext4 and btrfs derive it
// from the UUID, tmpfs draws one per mount), else the mount's source (FUSE and network
// shares report no fsid), else the root's device, inode and birth time. Empty when
// nothing of these can be read.
std::string fs_identity(int fd, const DirIdentity& self);
struct MountSeen {
  bool mounted = false;
  std::string fs;  // when mounted
};
// Whether the folder lies on another device than its parent folder (".." of the folder
// itself, so a link as the place's path is judged by its target); none when either
// cannot be opened.
std::optional<MountSeen> is_mount_point(const std::string& dir);

// --- How far a place's walk has come (scan_walk.cpp, scan.cpp) ---

// Shared by a place's walk threads and the scan that waits for them, which may give up
// on a walk stuck in the file system: it then goes on while the walk still runs.
struct WalkWatch {
  // Moves whenever the walk gets an answer from the file system.
  std::atomic<uint64_t> ticks{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool answered = false;  // the place's folder was stated and its listing began
  bool done = false;
  void set(bool WalkWatch::*flag) {
    {
      std::lock_guard lock(mutex);
      this->*flag = true;
    }
    cv.notify_all();
  }
};

// --- The walk (scan_walk.cpp) ---

// A matching file as its directory's walk classified it.
struct FoundFile {
  std::string text;   // a single movie: its key; an episode: its path below the series folder
  std::string title;  // a single movie's title (an episode's is its folder's)
  bool episode = false;
};

// One directory of a place's walk, reached by one path. The tree of these keeps the
// listing order, so that merging it depth first gives what a one-thread walk finds
// whatever order the threads took.
struct DirNode {
  std::string path;                    // raw bytes
  std::optional<std::string> folder;   // lossy folder name; none for the place's folder
  int depth = 0;
  std::vector<uint32_t> order;         // listing positions from the place's folder down
  // Filled by the walk:
  bool skipped = false;                // walked already through another path
  bool unlisted = false;               // could not be opened, or its listing was cut short
  int64_t listed = 0;
  std::string series_key;              // key of the series its episodes form
  std::optional<DirIdentity> parent_identity;  // the folder that lists it
  bool via_link = false;               // reached through a link: judged by its target's parent
  bool mount_point = false;            // a mount of its own, or a link onto one
  std::string fs;                      // a mount point's file system (fs_identity)
  std::vector<std::string> broken_links;  // keys of links whose target cannot be read
  std::vector<std::string> untyped;    // keys of entries whose type cannot be read
  std::vector<FoundFile> files;
  // Each subdirectory with the number of files listed before it.
  std::vector<std::pair<size_t, std::unique_ptr<DirNode>>> subdirs;
};

class SharedProgress;

struct PlaceTree {
  std::string root;  // lossy text of the place's path: keys are made from it
  std::unique_ptr<DirNode> top;
};

// Walks the tree below a place's folder (raw bytes) on a few threads and reports
// the place's total to `progress` (as place `token`) at its end. A folder reached twice
// (links) is walked once, through the path a one-thread walk in listing order would
// take. `watch` (may be null) hears of every answer of the file system.
PlaceTree walk_place(const std::string& path, const std::vector<std::string>& extensions, SharedProgress& progress,
                     uint64_t token = 0, WalkWatch* watch = nullptr);

// --- Mount folders and what the write phase leaves alone (scan_mounts.cpp) ---

// Mount folders present in a walk with their file system, innermost first (key "" the
// place's folder, when it is a mount of its own).
using PresentMounts = std::vector<std::pair<std::string, std::string>>;

// What the write phase must leave alone in a place, and its mount folders to record.
struct Protected {
  std::vector<std::string> unwalked;     // folders whose rows below stay as they are
  std::vector<std::string> below_links;  // broken links: rows below them stay
  MountFolders mounts;                   // mounts of their own now, and recorded ones away
  PresentMounts present;
  std::vector<std::string> empty_mounts;     // mounts of their own that list nothing
  std::set<std::string> linked_listing;      // folders reached through a link that list entries
};

// The record decides, not the listing: a folder recorded as a mount that is missing now,
// or no mount of its own, is a disk that is away, and the rows below it stay whatever
// the folder holds now (it stays recorded). So do the rows below a folder that cannot be
// listed and below an entry whose type cannot be read. With no record of the place's
// mounts yet (`recorded` none), every empty folder counts as away. A mount that is present
// is walked as any folder, unless it lists nothing. A record of the release before (no
// file system) on a folder reached through a link that lists entries and is no mount of
// its own is dropped: that release judged such links by the link's folder.
void collect_protected(const DirNode& top, const std::string& root, const MountFolders* recorded, Protected& out);
// The file system `rel` lies on among the present mounts; empty for none.
const std::string& disk_at(const PresentMounts& present, std::string_view rel);

// --- Movies and series (scan_series.cpp) ---

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view v) const { return std::hash<std::string_view>()(v); }
};

// What one place's walk found, keyed by relative path.
struct FoundRows {
  struct Row {
    const std::string* relative_path = nullptr;  // the key in `index`
    std::string title;
    std::optional<std::vector<std::string>> children;  // a series
    std::optional<std::string> children_json;
  };
  std::deque<Row> rows;  // in the order a one-thread walk meets them
  std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>> index;
};

// Depth first in listing order: a single movie whose key is taken already stays as it
// was, an episode joins its folder's series (and is dropped when that key is a single
// movie). What was found below a folder not walked is left out: those rows stay as they
// are.
void merge_found(DirNode& node, const std::vector<std::string>& unwalked, FoundRows& out);
// A series' episodes as the catalog stores them: a JSON array of texts in byte order.
std::string children_json(std::vector<std::string> children);

// --- The write phase (scan_write.cpp) ---

// One place's walk result, ready before the write phase takes the lock, so that the
// lock is held only for the comparison and the writes.
struct WalkedPlace {
  int64_t id = 0;
  std::string path;
  bool mounted_root = false;
  std::vector<std::string> unwalked;
  std::vector<std::string> below_links;
  MountFolders mounts;  // the mount folders to record
  bool mounts_changed = false;
  PresentMounts present;
  std::vector<std::string> empty_mounts;  // named in the summary when titles lie below
  FoundRows found;
  std::vector<bool> seen;
  std::vector<bool> empty_with_rows;  // by empty_mounts, filled by the write phase
};

struct WriteResult {
  RefreshSummary summary;
  std::vector<std::string> covers;  // of the removed rows
};

// Reconciles the `movie` rows of the places still as walked with what was found, in
// one transaction; the caller holds the catalog lock.
Result<WriteResult> write_phase(db::Connection& c, std::vector<WalkedPlace>& walked);
// The cover directory, resolved; none when it does not exist.
std::optional<std::string> canonical_cover_dir(AppHandle& app);
// Deletes a removed title's cover only inside the cover directory: the path comes from
// the catalog, and a row pointing elsewhere must not make the scan delete that file.
void delete_cover_file(const std::string& cover, const std::optional<std::string>& cover_dir);

// --- Progress (scan_progress.cpp) ---

// Throttled progress from several threads: a report is passed on only when the
// reporter may emit it, so that the walk takes no lock for the others. What was found
// meanwhile shows in the next report, and each place ends with its total.
//
// A walk the scan gave up on may still report: the reports of a place count only while
// it is the current one (`token`), and none once the scan has closed the progress.
class SharedProgress {
 public:
  SharedProgress(ScanProgressReporter& reporter, std::chrono::milliseconds interval, SteadyClock clock)
      : reporter_(&reporter), interval_(interval), clock_(std::move(clock)) {}

  // The place whose reports count from now on.
  void begin_place(uint64_t token);
  // `name` empty: `dir` itself was visited; else the entry `name` in it.
  void visit(std::string_view dir, std::string_view name, uint64_t count, uint64_t token = 0);
  // The place's walk is over: its last visited path with the place's total.
  void place_done(std::string_view last_path, uint64_t total, uint64_t token = 0);
  // The scan gave up on the current place: its later reports are dropped.
  void abandon_place();
  // The scan is over: every later report is dropped.
  void close();

 private:
  void settle();

  ScanProgressReporter* reporter_;  // guarded by mutex_; null once closed
  uint64_t place_ = 0;              // guarded by mutex_
  uint64_t shown_ = 0;              // guarded by mutex_
  const std::chrono::milliseconds interval_;
  SteadyClock clock_;
  std::mutex mutex_;
  std::atomic<std::chrono::steady_clock::rep> due_{std::numeric_limits<std::chrono::steady_clock::rep>::min()};
};

}  // namespace vm::scan_detail
