#include "library/scan.h"

#include <exception>
#include <map>
#include <set>

#include "library/catalog.h"
#include "library/scan_internal.h"

namespace vm {

namespace scan_detail {
namespace {

Result<RefreshSummary> run_scan(const DbHandle& db, AppHandle& app, ScanProgressReporter& reporter,
                                const ScanOptions& options) {
  std::vector<PlaceRoot> places;
  std::vector<std::string> extensions;
  std::map<int64_t, std::set<std::string>> recorded_mounts;
  VM_CHECK(with_catalog(db, [&](db::Connection& c) -> Status {
    VM_TRY(places, list_place_roots(c));
    VM_TRY(recorded_mounts, list_mount_folders(c));
    extensions = search_extensions(c);
    return {};
  }));
  const std::optional<std::string> cover_dir = canonical_cover_dir(app);
  SharedProgress progress(reporter, options.progress_interval,
                          options.clock ? options.clock : SteadyClock(std::chrono::steady_clock::now));

  std::vector<WalkedPlace> walked;
  walked.reserve(places.size());
  for (const auto& place : places) {
    // The system's calls would stop at a NUL and walk some other folder.
    if (place.path.find('\0') != std::string::npos) continue;
    const std::optional<bool> mounted = is_mount_point(place.path);
    PlaceTree walk = walk_place(place.path, extensions, progress);
    const int64_t listed = walk.top->unlisted ? -1 : walk.top->listed;
    // A root that cannot be listed is an unplugged disk or an unmounted share: keep the
    // place's rows as they are.
    if (listed < 0 || !mounted) continue;
    // An empty root is told apart by its device: an unmounted mount point is an empty
    // folder on its parent's device while its titles were found on a device of their
    // own. Without a record of that (a place never walked since the catalog learnt
    // it), keep the rows as well.
    if (listed == 0 && !*mounted && place.mounted_root.value_or(true)) continue;
    WalkedPlace& w = walked.emplace_back();
    w.id = place.id;
    w.path = place.path;
    w.mounted_root = *mounted;
    const std::set<std::string> none;
    const auto rec = recorded_mounts.find(place.id);
    const std::set<std::string>& recorded = rec == recorded_mounts.end() ? none : rec->second;
    Protected kept;
    collect_protected(*walk.top, walk.root, place.mounted_root ? &recorded : nullptr, true, kept);
    w.unwalked = std::move(kept.unwalked);
    w.below_links = std::move(kept.below_links);
    // A mount folder stays recorded while its rows are kept, so that the next walk
    // still knows it while its disk stays away.
    w.mounts = std::move(kept.mounts);
    for (const auto& r : recorded)
      if (under_any(r, w.unwalked) || under_any(r, w.below_links)) w.mounts.insert(r);
    w.mounts_changed = w.mounts != recorded;
    merge_found(*walk.top, w.unwalked, w.found);
    walk.top.reset();
    for (auto& row : w.found.rows)
      if (row.children) row.children_json = children_json(std::move(*row.children));
    w.seen.assign(w.found.rows.size(), false);
  }

  return with_catalog(db, [&](db::Connection& c) -> Result<RefreshSummary> {
    VM_TRY(WriteResult written, write_phase(c, walked));
    for (const auto& cover : written.covers) delete_cover_file(cover, cover_dir);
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
