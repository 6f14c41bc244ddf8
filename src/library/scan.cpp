#include "library/scan.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "library/catalog.h"
#include "library/scan_internal.h"

namespace vm {

namespace scan_detail {
namespace {

// One place's walk, owned by the scan and by the thread that walks it: a walk stuck in
// the file system keeps what it uses after the scan has gone on without it.
struct PlaceRun {
  std::string path;
  std::vector<std::string> extensions;
  std::shared_ptr<SharedProgress> progress;
  uint64_t token = 0;
  WalkWatch watch;
  // Written by the walk before `watch.done`, read by the scan after it.
  std::optional<MountSeen> mounted;
  PlaceTree tree;
  std::exception_ptr failure;
};

void run_place(PlaceRun& run) {
  try {
    run.mounted = is_mount_point(run.path);
    run.tree = walk_place(run.path, run.extensions, *run.progress, run.token, &run.watch);
  } catch (...) {
    run.failure = std::current_exception();
  }
  run.watch.set(&WalkWatch::done);
}

// The walks the scans gave up on, by place path, while they still run: a place stuck in
// the file system holds one walk, not one for every refresh. Used until the process ends.
std::mutex& stuck_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::string, std::weak_ptr<PlaceRun>>& stuck_walks() {
  static auto* m = new std::map<std::string, std::weak_ptr<PlaceRun>>;
  return *m;
}
bool still_stuck(const std::string& path) {
  std::lock_guard lock(stuck_mutex());
  auto& stuck = stuck_walks();
  for (auto it = stuck.begin(); it != stuck.end();) {
    auto run = it->second.lock();
    bool running = false;
    if (run) {
      std::lock_guard done_lock(run->watch.mutex);
      running = !run->watch.done;
    }
    if (!running) {
      it = stuck.erase(it);
      continue;
    }
    if (it->first == path) return true;
    ++it;
  }
  return false;
}

// Waits for the walk: its first answer within the first limit, then until it ends as long
// as it keeps moving. False: the scan goes on without it.
bool wait_for_walk(const std::shared_ptr<PlaceRun>& run, const ScanOptions& options) {
  using Clock = std::chrono::steady_clock;
  WalkWatch& watch = run->watch;
  std::unique_lock lock(watch.mutex);
  if (!watch.cv.wait_for(lock, options.first_answer_limit, [&] { return watch.answered || watch.done; }))
    return false;
  const auto slice = std::clamp(options.stall_limit / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(500));
  uint64_t seen = watch.ticks.load(std::memory_order_relaxed);
  auto moved = Clock::now();
  while (!watch.cv.wait_for(lock, slice, [&] { return watch.done; })) {
    const uint64_t now_ticks = watch.ticks.load(std::memory_order_relaxed);
    const auto now = Clock::now();
    if (now_ticks != seen) {
      seen = now_ticks;
      moved = now;
    } else if (now - moved >= options.stall_limit) {
      return false;
    }
  }
  return true;
}

// Walks one place on a thread of its own; none when the place did not answer in time
// or its walk stopped moving.
std::shared_ptr<PlaceRun> walk_in_time(const std::string& path, const std::vector<std::string>& extensions,
                                       const std::shared_ptr<SharedProgress>& progress, uint64_t token,
                                       const ScanOptions& options) {
  if (still_stuck(path)) return nullptr;
  auto run = std::make_shared<PlaceRun>();
  run->path = path;
  run->extensions = extensions;
  run->progress = progress;
  run->token = token;
  progress->begin_place(token);
  try {
    std::thread([run] { run_place(*run); }).detach();
  } catch (const std::system_error&) {
    run_place(*run);  // no thread to spare: walked here, without a limit
  }
  if (!wait_for_walk(run, options)) {
    progress->abandon_place();
    std::lock_guard lock(stuck_mutex());
    stuck_walks()[path] = run;
    return nullptr;
  }
  if (run->failure) std::rethrow_exception(run->failure);
  return run;
}

Result<RefreshSummary> run_scan(const DbHandle& db, AppHandle& app, ScanProgressReporter& reporter,
                                const ScanOptions& options) {
  std::vector<PlaceRoot> places;
  std::vector<std::string> extensions;
  std::map<int64_t, MountFolders> recorded_mounts;
  VM_CHECK(with_catalog(db, [&](db::Connection& c) -> Status {
    VM_TRY(places, list_place_roots(c));
    VM_TRY(recorded_mounts, list_mount_folders(c));
    extensions = search_extensions(c);
    return {};
  }));
  const std::optional<std::string> cover_dir = canonical_cover_dir(app);
  auto progress = std::make_shared<SharedProgress>(
      reporter, options.progress_interval, options.clock ? options.clock : SteadyClock(std::chrono::steady_clock::now));
  // The reporter ends with this scan; a walk given up on may report later.
  struct Closer {
    SharedProgress& p;
    ~Closer() { p.close(); }
  } closer{*progress};

  std::vector<std::string> not_answering;
  std::vector<WalkedPlace> walked;
  walked.reserve(places.size());
  uint64_t token = 0;
  for (const auto& place : places) {
    // The system's calls would stop at a NUL and walk some other folder.
    if (place.path.find('\0') != std::string::npos) continue;
    std::shared_ptr<PlaceRun> run = walk_in_time(place.path, extensions, progress, ++token, options);
    if (!run) {
      not_answering.push_back(place.path);  // kept as it is
      continue;
    }
    const std::optional<MountSeen> mounted = run->mounted;
    PlaceTree& walk = run->tree;
    const int64_t listed = walk.top->unlisted ? -1 : walk.top->listed;
    // A root that cannot be listed is an unplugged disk or an unmounted share: keep the
    // place's rows as they are.
    if (listed < 0 || !mounted) continue;
    // A root recorded as a mount point that is none now is a disk that is away, whatever
    // its folder holds (a stray download, a note). Without a record (a place never
    // walked since the catalog learnt it) an empty root counts so as well.
    if (!mounted->mounted && place.mounted_root.value_or(listed == 0)) continue;
    WalkedPlace& w = walked.emplace_back();
    w.id = place.id;
    w.path = place.path;
    w.mounted_root = mounted->mounted;
    const MountFolders none;
    const auto rec = recorded_mounts.find(place.id);
    const MountFolders& recorded = rec == recorded_mounts.end() ? none : rec->second;
    Protected kept;
    collect_protected(*walk.top, walk.root, place.mounted_root ? &recorded : nullptr, kept);
    if (mounted->mounted) {
      kept.present.emplace_back("", mounted->fs);  // outermost: last
      // A mount of its own that lists nothing is a disk or share not there yet.
      if (listed == 0) {
        kept.empty_mounts.push_back("");
        kept.unwalked.push_back("");
      }
    }
    w.unwalked = std::move(kept.unwalked);
    w.below_links = std::move(kept.below_links);
    // A mount folder stays recorded while its rows are kept, so that the next walk
    // still knows it while its disk stays away.
    w.mounts = std::move(kept.mounts);
    w.mounts_changed = w.mounts != recorded;
    w.present = std::move(kept.present);
    w.empty_mounts = std::move(kept.empty_mounts);
    merge_found(*walk.top, w.unwalked, w.found);
    walk.top.reset();
    for (auto& row : w.found.rows)
      if (row.children) row.children_json = children_json(std::move(*row.children));
    w.seen.assign(w.found.rows.size(), false);
  }

  return with_catalog(db, [&](db::Connection& c) -> Result<RefreshSummary> {
    VM_TRY(WriteResult written, write_phase(c, walked));
    for (const auto& cover : written.covers) delete_cover_file(cover, cover_dir);
    written.summary.not_answering = not_answering.size();
    written.summary.not_answering_places = std::move(not_answering);
    return std::move(written.summary);
  });
}

}  // namespace
}  // namespace scan_detail

Result<RefreshSummary> scan_library(const DbHandle& db, AppHandle& app, const ScanOptions& options) {
  ScanProgressReporter progress(app, options.progress_interval, options.clock);
  Result<RefreshSummary> result = fail("scan did not run");
  try {
    result = scan_detail::run_scan(db, app, progress, options);
  } catch (const std::exception& e) {
    result = fail(std::string("scan failed: ") + e.what());
  }
  progress.flush();
  return result;
}

}  // namespace vm
