#include "library/scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/file_name.h"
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

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x1000U
#endif
std::optional<DirIdentity> identify(int dirfd, const char* name, int flags) {
  struct statx sx;
  if (statx(dirfd, name, flags, STATX_INO | STATX_MNT_ID, &sx) != 0) return std::nullopt;
  DirIdentity out{{makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino)}, std::nullopt};
  if (sx.stx_mask & STATX_MNT_ID) out.mount = sx.stx_mnt_id;
  return out;
}

// Whether `self` is a mount of its own below `parent`: another device, or another mount
// of the same one (a bind mount).
bool mounted_below(const DirIdentity& self, const DirIdentity& parent) {
  if (self.id.dev != parent.id.dev) return true;
  return self.mount && parent.mount && *self.mount != *parent.mount;
}

// Whether `rel` is the folder `dir` or lies below it.
bool lies_under(std::string_view rel, std::string_view dir) {
  return starts_with(rel, dir) && (rel.size() == dir.size() || rel[dir.size()] == '/');
}

bool under_any(std::string_view rel, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs)
    if (lies_under(rel, d)) return true;
  return false;
}

bool strictly_under_any(std::string_view rel, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs)
    if (rel.size() > d.size() && lies_under(rel, d)) return true;
  return false;
}

bool extension_matches(const std::vector<std::string>& extensions, std::string_view name) {
  auto ext = file_extension(name);
  std::string lower;
  if (ext && is_valid_utf8(*ext)) lower = unicode_lower(*ext);
  for (const auto& e : extensions)
    if (e == lower) return true;
  return false;
}

bool episode_rule(std::string_view stem, std::string_view folder_lower) {
  const std::string_view s = strip_trailing_numeric(stem);
  if (!has_alphanumeric(s)) return true;
  const std::string ls = unicode_lower(s);
  return ls != folder_lower && starts_with(ls, folder_lower);
}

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
  bool mount_point = false;            // a mount of its own, or a link onto one
  std::vector<std::string> broken_links;  // keys of links whose target cannot be read
  std::vector<FoundFile> files;
  // Each subdirectory with the number of files listed before it.
  std::vector<std::pair<size_t, std::unique_ptr<DirNode>>> subdirs;
};

// Throttled progress from several threads: a report is passed on only when the
// reporter may emit it, so that the walk takes no lock for the others. What was found
// meanwhile shows in the next report, and each place ends with its total.
class SharedProgress {
 public:
  SharedProgress(ScanProgressReporter& reporter, std::chrono::milliseconds interval, SteadyClock clock)
      : reporter_(reporter), interval_(interval), clock_(std::move(clock)) {}

  // `name` empty: `dir` itself was visited; else the entry `name` in it.
  void visit(std::string_view dir, std::string_view name, uint64_t count) {
    if (clock_().time_since_epoch().count() < due_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    // Threads read the count at different moments: within a place the count shown never
    // goes back.
    shown_ = std::max(shown_, count);
    reporter_.report(name.empty() ? std::string(dir) : join_path(dir, name), shown_);
    settle();
  }
  // The place's walk is over: its last visited path with the place's total.
  void place_done(std::string_view last_path, uint64_t total) {
    std::lock_guard lock(mutex_);
    shown_ = 0;
    reporter_.report(last_path, total);
    settle();
    reporter_.next_place();
  }

 private:
  void settle() {
    if (auto last = reporter_.last_emit()) due_.store((*last + interval_).time_since_epoch().count());
  }

  ScanProgressReporter& reporter_;
  uint64_t shown_ = 0;  // guarded by mutex_
  const std::chrono::milliseconds interval_;
  SteadyClock clock_;
  std::mutex mutex_;
  std::atomic<std::chrono::steady_clock::rep> due_{std::numeric_limits<std::chrono::steady_clock::rep>::min()};
};

void add_saturating(std::atomic<uint64_t>& total, uint64_t n) {
  uint64_t cur = total.load();
  while (!total.compare_exchange_weak(cur, saturating_add(cur, n))) {
  }
}

// One place's walk: a stack of directories shared by up to kWalkThreads threads.
struct PlaceWalk {
  std::string root;  // lossy text of the place's path: keys are made from it
  const std::vector<std::string>* extensions = nullptr;
  SharedProgress* progress = nullptr;
  bool quiet = false;  // a second walk of the same place reports nothing until its end

  std::mutex mutex;  // the stack, `busy`, `failure`, `last_path`
  std::condition_variable cv;
  std::vector<DirNode*> stack;
  int busy = 0;
  std::exception_ptr failure;
  std::string last_path;

  std::mutex claims_mutex;
  // Identity (device, inode) of every directory walked in this place, with the path
  // that walks it: a directory reached again through a link, or a link loop, is walked
  // once.
  std::unordered_map<DirId, const DirNode*, DirIdHash> claims;
  // A directory was reached by a path that a one-thread walk would have met first, after
  // another thread had taken it: the place is walked again by one thread.
  std::atomic<bool> reordered{false};
  std::atomic<uint64_t> count{0};
};

void walk_dir(PlaceWalk& w, DirNode& node, std::string& last_path) {
  const int fd = open(node.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::optional<DirIdentity> identity;
  if (fd >= 0) {
    identity = identify(fd, "", AT_EMPTY_PATH);
    if (identity) {
      if (node.parent_identity) node.mount_point = mounted_below(*identity, *node.parent_identity);
      std::lock_guard lock(w.claims_mutex);
      auto [it, claimed] = w.claims.try_emplace(identity->id, &node);
      if (!claimed) {
        if (node.order < it->second->order) w.reordered = true;
        node.skipped = true;
      }
    }
    if (node.skipped) {
      close(fd);
      return;
    }
  }
  if (!w.quiet) w.progress->visit(node.path, {}, w.count.load(std::memory_order_relaxed));
  last_path = node.path;
  if (fd < 0) {
    node.unlisted = true;
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(fd), closedir);
  if (!listing) {
    close(fd);
    node.unlisted = true;
    return;
  }
  const int dfd = dirfd(listing.get());

  const std::string path_text = lossy_utf8(node.path);
  std::string folder_lower;
  if (node.folder) {
    folder_lower = unicode_lower(*node.folder);
    node.series_key = std::string(strip_root_prefix(path_text, w.root));
  }

  uint64_t matched = 0;
  std::string last_name;
  auto visit = [&](std::string_view name) {
    last_name.assign(name);
    if (!w.quiet) w.progress->visit(node.path, name, saturating_add(w.count.load(std::memory_order_relaxed), matched));
  };
  uint32_t position = 0;
  for (;;) {
    errno = 0;
    dirent* e = readdir(listing.get());
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++node.listed;
    ++position;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_LNK) {
      // A broken link counts as a file; a link to a directory is walked; a link to a
      // FIFO, socket or device is left out like the thing itself.
      struct stat st;
      if (fstatat(dfd, e->d_name, &st, 0) == 0) {
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else if (!S_ISREG(st.st_mode)) type = DT_FIFO;
      } else {
        // Most often a link onto a disk that is away: what was found through it stays.
        node.broken_links.emplace_back(strip_root_prefix(join_path(path_text, lossy_utf8(name)), w.root));
      }
    }
    if (type == DT_DIR) {
      if (node.depth + 1 > kMaxWalkDepth) continue;
      auto child = std::make_unique<DirNode>();
      child->path = join_path(node.path, name);
      child->folder = lossy_utf8(name);
      child->depth = node.depth + 1;
      child->order.reserve(node.order.size() + 1);
      child->order = node.order;
      child->order.push_back(position);
      child->parent_identity = identity;
      node.subdirs.emplace_back(node.files.size(), std::move(child));
      continue;
    }
    // FIFOs, sockets and devices are no titles: opening a FIFO would hang every probe.
    if ((type != DT_REG && type != DT_LNK) || !extension_matches(*w.extensions, name)) {
      visit(name);
      continue;
    }
    const std::string name_text = lossy_utf8(name);
    const std::string file_text = join_path(path_text, name_text);
    std::string stem = lossy_utf8(file_stem(name));
    FoundFile& f = node.files.emplace_back();
    f.episode = node.folder && episode_rule(stem, folder_lower);
    if (f.episode) {
      f.text = std::string(strip_root_prefix(file_text, path_text));
    } else {
      f.text = std::string(strip_root_prefix(file_text, w.root));
      f.title = std::move(stem);
    }
    ++matched;
    visit(name);
  }
  // A listing cut short by an I/O error counts as unlistable (for the place's folder:
  // the place is not walked).
  if (errno != 0) node.unlisted = true;
  if (!last_name.empty()) last_path = join_path(node.path, last_name);
  add_saturating(w.count, matched);
}

void walk_worker(PlaceWalk& w) {
  std::string last_path;
  std::unique_lock lock(w.mutex);
  for (;;) {
    w.cv.wait(lock, [&] { return !w.stack.empty() || w.busy == 0; });
    if (w.stack.empty()) break;
    DirNode* node = w.stack.back();
    w.stack.pop_back();
    ++w.busy;
    lock.unlock();
    try {
      walk_dir(w, *node, last_path);
    } catch (...) {
      lock.lock();
      if (!w.failure) w.failure = std::current_exception();
      lock.unlock();
      node->subdirs.clear();
    }
    lock.lock();
    --w.busy;
    // Reversed, so that one thread takes the directories in listing order.
    for (auto it = node->subdirs.rbegin(); it != node->subdirs.rend(); ++it) w.stack.push_back(it->second.get());
    if (node->subdirs.size() > 1 || w.stack.empty()) w.cv.notify_all();
    else if (!node->subdirs.empty()) w.cv.notify_one();
  }
  if (!last_path.empty()) w.last_path = std::move(last_path);
}

// Walks the tree below `root` with `threads` threads (1: in listing order).
std::unique_ptr<DirNode> walk_tree(PlaceWalk& w, const std::string& root, unsigned threads) {
  auto top = std::make_unique<DirNode>();
  top->path = root;
  w.stack.push_back(top.get());
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back([&w] { walk_worker(w); });
    } catch (const std::system_error&) {
      break;  // fewer threads: the walk is only slower
    }
  }
  walk_worker(w);
  for (auto& t : helpers) t.join();
  if (w.failure) std::rethrow_exception(w.failure);
  return top;
}

constexpr unsigned kWalkThreads = 4;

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

// What the write phase must leave alone in a place, and its mount folders as found now.
struct Protected {
  std::vector<std::string> unwalked;     // folders whose rows below stay as they are
  std::vector<std::string> below_links;  // broken links: rows below them stay
  std::set<std::string> mounts;          // folders that are mounts of their own now
};

// A folder below the place that cannot be listed keeps the rows below it; so does an
// empty one that was a mount at the last walk and is none now: its disk is away. With
// no record of the place's mounts yet (`recorded` none), every empty folder counts so.
// An empty folder that is a mount now was emptied on a disk that is present.
void collect_protected(const DirNode& node, const std::string& root, const std::set<std::string>* recorded,
                       bool top, Protected& out) {
  if (node.skipped) return;
  if (!top) {
    std::string key(strip_root_prefix(lossy_utf8(node.path), root));
    if (node.unlisted) {
      out.unwalked.push_back(key);
    } else if (node.mount_point) {
      out.mounts.insert(std::move(key));
    } else if (node.listed == 0 && (!recorded || recorded->count(key))) {
      out.unwalked.push_back(std::move(key));
    }
  }
  out.below_links.insert(out.below_links.end(), node.broken_links.begin(), node.broken_links.end());
  for (const auto& [at, sub] : node.subdirs) collect_protected(*sub, root, recorded, false, out);
}

// Depth first in listing order: a single movie whose key is taken already stays as it
// was, an episode joins its folder's series (and is dropped when that key is a single
// movie). What was found below a folder not walked is left out: those rows stay as they
// are.
void merge_found(DirNode& node, const std::vector<std::string>& unwalked, FoundRows& out) {
  if (node.skipped) return;
  auto add = [&](std::string key, std::string title, bool series) -> FoundRows::Row* {
    if (!unwalked.empty() && under_any(key, unwalked)) return nullptr;
    auto [it, fresh] = out.index.try_emplace(std::move(key), static_cast<uint32_t>(out.rows.size()));
    if (!fresh) return &out.rows[it->second];
    FoundRows::Row& row = out.rows.emplace_back();
    row.relative_path = &it->first;
    row.title = std::move(title);
    if (series) row.children.emplace();
    return &row;
  };
  FoundRows::Row* series = nullptr;
  bool series_looked_up = false;
  size_t sub = 0;
  for (size_t i = 0;; ++i) {
    while (sub < node.subdirs.size() && node.subdirs[sub].first <= i) merge_found(*node.subdirs[sub++].second, unwalked, out);
    if (i == node.files.size()) break;
    FoundFile& f = node.files[i];
    if (!f.episode) {
      add(std::move(f.text), std::move(f.title), false);
      continue;
    }
    if (!series_looked_up) {
      series = add(node.series_key, *node.folder, true);
      series_looked_up = true;
    }
    if (series && series->children) series->children->push_back(std::move(f.text));
  }
  node.files.clear();
}

// Whether the folder lies on another device than its parent folder (".." of the folder
// itself, so a link as the place's path is judged by its target); none when either
// cannot be opened.
std::optional<bool> is_mount_point(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto self = identify(fd, "", AT_EMPTY_PATH);
  const auto parent = identify(fd, "..", 0);
  close(fd);
  if (!self || !parent) return std::nullopt;
  return mounted_below(*self, *parent);
}

std::string children_json(std::vector<std::string> children) {
  std::sort(children.begin(), children.end());  // byte order: /E10.mkv before /E2.mkv
  json::Writer w(children.size() * 24 + 2);
  w.begin_array();
  for (const auto& c : children) w.value(c);
  w.end_array();
  return w.take();
}

// One place's walk result, ready before the write phase takes the lock, so that the
// lock is held only for the comparison and the writes.
struct WalkedPlace {
  int64_t id = 0;
  std::string path;
  bool mounted_root = false;
  std::vector<std::string> unwalked;
  std::vector<std::string> below_links;
  std::set<std::string> mounts;  // the mount folders to record
  bool mounts_changed = false;
  FoundRows found;
  std::vector<bool> seen;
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
    int64_t id;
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
      auto hit = w.found.index.find(rel);
      if (hit == w.found.index.end()) {
        if (!w.unwalked.empty() && under_any(rel, w.unwalked)) continue;
        if (!w.below_links.empty() && strictly_under_any(rel, w.below_links)) continue;
        gone.push_back({id, cover ? std::optional<std::string>(*cover) : std::nullopt});
        continue;
      }
      w.seen[hit->second] = true;
      const FoundRows::Row& m = w.found.rows[hit->second];
      // NULL differs from every title; an unchanged row is already what the upsert writes.
      if (!title || *title != m.title || !same_text(children, m.children_json)) changed.push_back({&w, hit->second, id});
    }
  }

  WriteResult out;
  // The row's id comes from the rows read above for an update and from the insert for a
  // new row, not from a RETURNING clause, which makes each upsert take three times as
  // long: the lock is held for these writes.
  VM_TRY(auto upsert, c.prepare("INSERT INTO movie (relative_path, place_id, title, children_json) "
                                "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(relative_path, place_id) DO UPDATE "
                                "SET title = excluded.title, children_json = excluded.children_json"));
  std::optional<db::Statement> find_id;
  auto write = [&](const WalkedPlace& w, const FoundRows::Row& m, std::optional<int64_t> known) -> Result<int64_t> {
    VM_CHECK(upsert.reset());
    upsert.bind(1, *m.relative_path).bind(2, w.id).bind(3, m.title).bind(4, m.children_json);
    const int64_t before = c.last_insert_rowid();
    VM_CHECK(upsert.run());
    if (known) return *known;
    // A new row's id is above every id ever given, so it differs from the last one; the same
    // id means the row existed after all and was updated.
    if (const int64_t id = c.last_insert_rowid(); id != before) return id;
    if (!find_id) {
      VM_TRY(auto st, c.prepare("SELECT id FROM movie WHERE relative_path = ?1 AND place_id = ?2"));
      find_id.emplace(std::move(st));
    }
    VM_CHECK(find_id->reset());
    find_id->bind(1, *m.relative_path).bind(2, w.id);
    VM_TRY(bool row, find_id->step());
    if (!row) return fail("upserted row not found");
    return find_id->get_i64(0);
  };
  for (const Change& ch : changed) {
    VM_TRY(int64_t id, write(*ch.place, ch.place->found.rows[ch.index], ch.id));
    out.summary.updated.push_back(id);
  }
  std::vector<const FoundRows::Row*> fresh;
  for (auto& w : walked) {
    if (!counted.count(w.id)) continue;  // removed or replaced during the walk
    fresh.clear();
    for (size_t i = 0; i < w.found.rows.size(); ++i)
      if (!w.seen[i]) fresh.push_back(&w.found.rows[i]);
    // In key order the unique index grows at its end: a first scan of a large library
    // writes in a fraction of the time, and new ids follow the paths.
    std::sort(fresh.begin(), fresh.end(),
              [](const FoundRows::Row* a, const FoundRows::Row* b) { return *a->relative_path < *b->relative_path; });
    for (const FoundRows::Row* row : fresh) {
      VM_TRY(int64_t id, write(w, *row, std::nullopt));
      out.summary.added.push_back(id);
    }
  }

  VM_TRY(auto mark, c.prepare("UPDATE place SET mounted_root = ?2 WHERE id = ?1 AND mounted_root IS NOT ?2"));
  for (const auto& [id, w] : counted) {
    VM_CHECK(mark.reset());
    mark.bind(1, id).bind(2, static_cast<int64_t>(w->mounted_root));
    VM_CHECK(mark.run());
    if (w->mounts_changed) VM_CHECK(set_mount_folders(c, id, w->mounts));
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

  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kWalkThreads);
  std::vector<WalkedPlace> walked;
  walked.reserve(places.size());
  for (const auto& place : places) {
    // The system's calls would stop at a NUL and walk some other folder.
    if (place.path.find('\0') != std::string::npos) continue;
    const std::optional<bool> mounted = is_mount_point(place.path);
    auto walk = std::make_unique<PlaceWalk>();
    walk->root = lossy_utf8(place.path);
    walk->extensions = &extensions;
    walk->progress = &progress;
    std::unique_ptr<DirNode> tree = walk_tree(*walk, place.path, threads);
    if (walk->reordered && threads > 1) {
      // Rare (links to folders met elsewhere): one thread meets every folder in listing
      // order, which decides which path walks it, the same on every scan.
      auto again = std::make_unique<PlaceWalk>();
      again->root = walk->root;
      again->extensions = &extensions;
      again->progress = &progress;
      again->quiet = true;
      tree = walk_tree(*again, place.path, 1);
      walk = std::move(again);
    }
    progress.place_done(walk->last_path.empty() ? place.path : walk->last_path, walk->count.load());
    const int64_t listed = tree->unlisted ? -1 : tree->listed;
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
    collect_protected(*tree, walk->root, place.mounted_root ? &recorded : nullptr, true, kept);
    w.unwalked = std::move(kept.unwalked);
    w.below_links = std::move(kept.below_links);
    // A mount folder stays recorded while its rows are kept, so that the next walk
    // still knows it while its disk stays away.
    w.mounts = std::move(kept.mounts);
    for (const auto& r : recorded)
      if (under_any(r, w.unwalked) || under_any(r, w.below_links)) w.mounts.insert(r);
    w.mounts_changed = w.mounts != recorded;
    merge_found(*tree, w.unwalked, w.found);
    tree.reset();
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
    result = run_scan(db, app, progress, options);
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
