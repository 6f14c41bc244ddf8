#include "library/scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/json_writer.h"
#include "core/text.h"
#include "library/catalog.h"
#include "library/unicode_name.h"

namespace vm {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out += dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The text after the last "." of a file name; none without a "." or when the only "."
// leads the name (a hidden file).
std::optional<std::string_view> name_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view name_stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

struct ScanEntry {
  std::string title;
  std::string relative_path;
  std::optional<std::vector<std::string>> children;  // a series
};

struct ScannedMovie {
  std::string title;
  std::string relative_path;
  std::optional<std::string> children_json;
};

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

struct WalkContext {
  std::string root;
  const std::vector<std::string>* extensions = nullptr;
  // Identity (device, inode) of every directory walked in this place: a directory
  // reached again through a link, or a link loop, is walked once.
  std::unordered_set<DirId, DirIdHash> visited;
  std::unordered_map<std::string, ScanEntry> entries;
  // Relative paths (text form) of the folders below the root that could not be opened
  // or listed: like an unlistable root, they count as not walked.
  std::vector<std::string> unwalked;
  uint64_t count = 0;
  ScanProgressReporter* progress = nullptr;
};

// Whether `rel` is the folder `dir` or lies below it.
bool lies_under(std::string_view rel, std::string_view dir) {
  return starts_with(rel, dir) && (rel.size() == dir.size() || rel[dir.size()] == '/');
}

bool under_any(std::string_view rel, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs)
    if (lies_under(rel, d)) return true;
  return false;
}

bool extension_matches(const WalkContext& ctx, std::string_view name) {
  auto ext = name_extension(name);
  std::string lower;
  if (ext && is_valid_utf8(*ext)) lower = unicode_lower(*ext);
  for (const auto& e : *ctx.extensions)
    if (e == lower) return true;
  return false;
}

// Directory-level texts shared by every file of one listing.
struct DirTexts {
  std::string path_text;                   // lossy text of the directory's path
  std::optional<std::string> folder;       // lossy folder name; none for the place's folder
  std::string folder_lower;
};

bool episode_rule(std::string_view stem, std::string_view folder_lower) {
  const std::string_view s = strip_trailing_numeric(stem);
  if (!has_alphanumeric(s)) return true;
  const std::string ls = unicode_lower(s);
  return ls != folder_lower && starts_with(ls, folder_lower);
}

void classify_file(WalkContext& ctx, const DirTexts& dir, std::string_view name) {
  const std::string name_text = lossy_utf8(name);
  const std::string file_text = join_path(dir.path_text, name_text);
  const std::string stem = lossy_utf8(name_stem(name));

  const bool episode = dir.folder && episode_rule(stem, dir.folder_lower);

  if (!episode) {
    std::string rel(strip_root_prefix(file_text, ctx.root));
    if (!ctx.entries.count(rel)) ctx.entries.emplace(rel, ScanEntry{stem, rel, std::nullopt});
    return;
  }
  std::string key(strip_root_prefix(dir.path_text, ctx.root));
  auto it = ctx.entries.find(key);
  if (it == ctx.entries.end())
    it = ctx.entries.emplace(key, ScanEntry{*dir.folder, key, std::vector<std::string>{}}).first;
  if (it->second.children) it->second.children->emplace_back(strip_root_prefix(file_text, dir.path_text));
}

// Walks one directory. Answers the number of entries listed, or -1 when the directory
// could not be opened or listed.
int64_t walk_place_dir(WalkContext& ctx, const std::string& dir, std::optional<std::string> folder, int depth) {
  if (depth > kMaxWalkDepth) return 0;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && !ctx.visited.insert(DirId{st.st_dev, st.st_ino}).second) {
      close(fd);
      return 0;
    }
  }
  ctx.progress->report(dir, ctx.count);
  if (fd < 0) return -1;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(fd), closedir);
  if (!listing) {
    close(fd);
    return -1;
  }

  DirTexts texts;
  texts.path_text = lossy_utf8(dir);
  if (folder) {
    texts.folder_lower = unicode_lower(*folder);
    texts.folder = std::move(folder);
  }

  int64_t listed = 0;
  std::string child;
  for (;;) {
    errno = 0;
    dirent* e = readdir(listing.get());
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++listed;
    child = join_path(dir, name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (lstat(child.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_LNK) {
      // A broken link counts as a file; a link to a directory is walked; a link to a
      // FIFO, socket or device is left out like the thing itself.
      struct stat st;
      if (stat(child.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else if (!S_ISREG(st.st_mode)) type = DT_FIFO;
      }
    }
    if (type == DT_DIR) {
      if (walk_place_dir(ctx, child, lossy_utf8(name), depth + 1) < 0)
        ctx.unwalked.emplace_back(strip_root_prefix(lossy_utf8(child), ctx.root));
      continue;
    }
    // FIFOs, sockets and devices are no titles: opening a FIFO would hang every probe.
    if (type != DT_REG && type != DT_LNK) {
      ctx.progress->report(child, ctx.count);
      continue;
    }
    if (!extension_matches(ctx, name)) {
      ctx.progress->report(child, ctx.count);
      continue;
    }
    classify_file(ctx, texts, name);
    ctx.count = saturating_add(ctx.count, 1);
    ctx.progress->report(child, ctx.count);
  }
  // A listing cut short by an I/O error counts as unlistable (for the place's folder:
  // the place is not walked).
  return errno != 0 ? -1 : listed;
}

// Whether the folder lies on another device than its parent folder (".." of the folder
// itself, so a link as the place's path is judged by its target); none when either
// cannot be opened.
std::optional<bool> is_mount_point(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat self, parent;
  const bool ok = fstat(fd, &self) == 0 && fstatat(fd, "..", &parent, 0) == 0;
  close(fd);
  if (!ok) return std::nullopt;
  return self.st_dev != parent.st_dev;
}

std::string children_json(std::vector<std::string> children) {
  std::sort(children.begin(), children.end());  // byte order: /E10.mkv before /E2.mkv
  json::Writer w(children.size() * 24 + 2);
  w.begin_array();
  for (const auto& c : children) w.value(c);
  w.end_array();
  return w.take();
}

// The walk's rows in key order, so that new rows get their ids in a stable order. What
// was found below a folder not walked (a listing cut short) is left out: those rows stay
// as they are.
std::vector<ScannedMovie> drain_entries(std::unordered_map<std::string, ScanEntry>& entries,
                                        const std::vector<std::string>& unwalked) {
  std::vector<ScanEntry*> sorted;
  sorted.reserve(entries.size());
  for (auto& [key, e] : entries)
    if (unwalked.empty() || !under_any(e.relative_path, unwalked)) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(),
            [](const ScanEntry* a, const ScanEntry* b) { return a->relative_path < b->relative_path; });
  std::vector<ScannedMovie> out;
  out.reserve(sorted.size());
  for (ScanEntry* e : sorted) {
    ScannedMovie m{std::move(e->title), std::move(e->relative_path), std::nullopt};
    if (e->children) m.children_json = children_json(std::move(*e->children));
    out.push_back(std::move(m));
  }
  entries.clear();
  return out;
}

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view v) const { return std::hash<std::string_view>()(v); }
};

// One place's walk result, indexed by relative path before the write phase takes the
// lock, so that the lock is held only for the comparison and the writes.
struct WalkedPlace {
  int64_t id = 0;
  std::string path;
  bool mounted_root = false;
  std::vector<std::string> unwalked;
  std::vector<ScannedMovie> movies;
  std::unordered_map<std::string_view, size_t, ViewHash, std::equal_to<>> index;
  std::vector<bool> seen;

  void build_index() {
    index.reserve(movies.size());
    for (size_t i = 0; i < movies.size(); ++i) index.emplace(movies[i].relative_path, i);
    seen.assign(movies.size(), false);
  }
};

struct GoneRow {
  int64_t id;
  std::optional<std::string> cover;
};

// Deletes a removed title's cover only inside the cover directory: the path comes from
// the catalog, and a row pointing elsewhere must not make the scan delete that file.
void delete_cover_file(const std::string& cover, const std::optional<std::string>& cover_dir) {
  if (!cover_dir) return;
  const size_t slash = cover.rfind('/');
  if (slash == std::string::npos) return;
  const std::string name = cover.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return;
  const std::string parent = slash == 0 ? "/" : cover.substr(0, slash);
  std::unique_ptr<char, decltype(&free)> real(realpath(parent.c_str(), nullptr), free);
  if (!real) return;
  const std::string real_parent = real.get();
  if (real_parent != *cover_dir && !starts_with(real_parent, *cover_dir + "/")) return;
  (void)unlink(join_path(real_parent, name).c_str());
}

std::optional<std::string> canonical_cover_dir(AppHandle& app) {
  auto dir = resolve_app_data_dir(app);
  if (!dir) return std::nullopt;
  const std::string cover = (*dir / kCoverDirName).string();
  std::unique_ptr<char, decltype(&free)> real(realpath(cover.c_str(), nullptr), free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

struct WriteResult {
  RefreshSummary summary;
  std::vector<std::string> covers;
};

bool same_text(const std::optional<std::string_view>& stored, const std::optional<std::string>& scanned) {
  return stored.has_value() == scanned.has_value() && (!stored || *stored == *scanned);
}

Result<WriteResult> write_phase(db::Connection& c, std::vector<WalkedPlace>& walked) {
  VM_TRY(auto tx, db::Transaction::begin(c, "BEGIN DEFERRED"));
  VM_TRY(auto places, list_place_roots(c));
  // A place counts when it still exists with the path that was walked: SQLite reuses
  // the id of a place removed during the walk for the next one added.
  std::unordered_map<int64_t, std::string> current;
  for (auto& p : places) current.emplace(p.id, std::move(p.path));
  std::unordered_map<int64_t, WalkedPlace*> counted;
  for (auto& w : walked) {
    auto it = current.find(w.id);
    if (it != current.end() && it->second == w.path) counted.emplace(w.id, &w);
  }

  struct Change {
    WalkedPlace* place;
    size_t index;
  };
  std::vector<Change> changed;
  std::vector<GoneRow> gone;
  {
    VM_TRY(auto st, c.prepare("SELECT id, relative_path, place_id, title, children_json, cover FROM movie"));
    for (;;) {
      VM_TRY(bool row, st.step());
      if (!row) break;
      VM_TRY(int64_t id, st.get_i64(0));
      VM_TRY(std::string_view rel, st.get_text_view(1));
      VM_TRY(int64_t place_id, st.get_i64(2));
      VM_TRY(auto title, st.get_opt_text_view(3));
      VM_TRY(auto children, st.get_opt_text_view(4));
      VM_TRY(auto cover, st.get_opt_text_view(5));
      auto place = counted.find(place_id);
      if (place == counted.end()) continue;
      WalkedPlace& w = *place->second;
      auto hit = w.index.find(rel);
      if (hit == w.index.end()) {
        if (!w.unwalked.empty() && under_any(rel, w.unwalked)) continue;
        gone.push_back({id, cover ? std::optional<std::string>(*cover) : std::nullopt});
        continue;
      }
      w.seen[hit->second] = true;
      const ScannedMovie& m = w.movies[hit->second];
      // NULL differs from every title; an unchanged row is already what the upsert writes.
      if (!title || *title != m.title || !same_text(children, m.children_json)) changed.push_back({&w, hit->second});
    }
  }

  WriteResult out;
  VM_TRY(auto upsert, c.prepare("INSERT INTO movie (relative_path, place_id, title, children_json) "
                                "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(relative_path, place_id) DO UPDATE "
                                "SET title = excluded.title, children_json = excluded.children_json "
                                "RETURNING id"));
  auto write = [&](const WalkedPlace& w, const ScannedMovie& m) -> Result<int64_t> {
    VM_CHECK(upsert.reset());
    upsert.bind(1, m.relative_path).bind(2, w.id).bind(3, m.title).bind(4, m.children_json);
    VM_TRY(bool row, upsert.step());
    if (!row) return fail("upsert returned no id");
    VM_TRY(int64_t id, upsert.get_i64(0));
    VM_CHECK(upsert.run());
    return id;
  };
  for (const Change& ch : changed) {
    VM_TRY(int64_t id, write(*ch.place, ch.place->movies[ch.index]));
    out.summary.updated.push_back(id);
  }
  for (auto& w : walked) {
    if (!counted.count(w.id)) continue;  // removed or replaced during the walk
    for (size_t i = 0; i < w.movies.size(); ++i) {
      if (w.seen[i]) continue;
      VM_TRY(int64_t id, write(w, w.movies[i]));
      out.summary.added.push_back(id);
    }
  }

  VM_TRY(auto mark, c.prepare("UPDATE place SET mounted_root = ?2 WHERE id = ?1 AND mounted_root IS NOT ?2"));
  for (const auto& [id, w] : counted) {
    VM_CHECK(mark.reset());
    mark.bind(1, id).bind(2, static_cast<int64_t>(w->mounted_root));
    VM_CHECK(mark.run());
  }

  std::sort(gone.begin(), gone.end(), [](const GoneRow& a, const GoneRow& b) { return a.id < b.id; });
  VM_TRY(auto del, c.prepare("DELETE FROM movie WHERE id = ?1"));
  for (GoneRow& r : gone) {
    VM_CHECK(del.reset());
    del.bind(1, r.id);
    VM_CHECK(del.run());
    out.summary.removed.push_back(r.id);
    if (r.cover) out.covers.push_back(std::move(*r.cover));
  }
  VM_CHECK(tx.commit());
  return out;
}

Result<RefreshSummary> run_scan(const DbHandle& db, AppHandle& app, ScanProgressReporter& progress) {
  std::vector<PlaceRoot> places;
  std::vector<std::string> extensions;
  {
    std::lock_guard lock(db->mutex);
    VM_TRY(places, list_place_roots(db->conn));
    extensions = search_extensions(db->conn);
  }
  const std::optional<std::string> cover_dir = canonical_cover_dir(app);

  std::vector<WalkedPlace> walked;
  walked.reserve(places.size());  // the indexes point into the elements
  for (const auto& place : places) {
    // The system's calls would stop at a NUL and walk some other folder.
    if (place.path.find('\0') != std::string::npos) continue;
    WalkContext ctx;
    ctx.root = lossy_utf8(place.path);  // keys are made from the same text form
    ctx.extensions = &extensions;
    ctx.progress = &progress;
    const std::optional<bool> mounted = is_mount_point(place.path);
    const int64_t listed = walk_place_dir(ctx, place.path, std::nullopt, 0);
    progress.next_place();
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
    w.unwalked = std::move(ctx.unwalked);
    w.movies = drain_entries(ctx.entries, w.unwalked);
    w.build_index();
  }

  std::lock_guard lock(db->mutex);
  VM_TRY(WriteResult written, write_phase(db->conn, walked));
  for (const auto& cover : written.covers) delete_cover_file(cover, cover_dir);
  return std::move(written.summary);
}

}  // namespace

std::string scan_progress_json(const ScanProgress& p) {
  json::Writer w(p.path.size() + 32);
  w.begin_object().member("path", p.path).member("found", p.found).end_object();
  return w.take();
}

ScanProgressReporter::ScanProgressReporter(AppHandle& app, std::chrono::milliseconds interval, SteadyClock clock)
    : app_(app), interval_(interval), clock_(clock ? std::move(clock) : SteadyClock(std::chrono::steady_clock::now)) {}

void ScanProgressReporter::report(std::string_view path, uint64_t place_count) {
  place_count_ = place_count;
  pending_path_.assign(path);
  pending_found_ = saturating_add(base_, place_count);
  has_pending_ = true;
  const auto now = clock_();
  if (!last_emit_ || now - *last_emit_ >= interval_) emit_pending(now);
}

void ScanProgressReporter::next_place() {
  base_ = saturating_add(base_, place_count_);
  place_count_ = 0;
}

void ScanProgressReporter::flush() {
  if (has_pending_) emit_pending(clock_());
}

void ScanProgressReporter::emit_pending(std::chrono::steady_clock::time_point now) {
  if (!has_pending_) return;
  has_pending_ = false;
  last_emit_ = now;
  (void)app_.emit(kScanProgressEvent, scan_progress_json({lossy_utf8(pending_path_), pending_found_}));
}

Result<RefreshSummary> scan_library(const DbHandle& db, AppHandle& app, const ScanOptions& options) {
  ScanProgressReporter progress(app, options.progress_interval, options.clock);
  Result<RefreshSummary> result = fail("scan did not run");
  try {
    result = run_scan(db, app, progress);
  } catch (const std::exception& e) {
    result = fail(std::string("scan failed: ") + e.what());
  }
  progress.flush();
  return result;
}

bool is_episode_of_folder(std::string_view stem, std::string_view folder) {
  return episode_rule(stem, unicode_lower(folder));
}

Status emit_library_refresh(AppHandle& app, const RefreshSummary& summary) {
  return app.emit(kLibraryRefreshEvent, refresh_summary_json(summary));
}

void publish_library_updated(const SseBus& bus, AppHandle& app, const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  RefreshSummary summary;
  summary.updated = ids;
  sse_publish(bus, SseRefresh{summary});
  (void)emit_library_refresh(app, summary);
}

}  // namespace vm
