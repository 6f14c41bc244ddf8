#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>

#include "core/file_name.h"
#include "core/text.h"
#include "library/catalog.h"
#include "library/scan_internal.h"
#include "library/unicode_name.h"

namespace vm::scan_detail {

namespace {

constexpr unsigned kWalkThreads = 4;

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
  uint64_t token = 0;  // the place, for `progress`
  WalkWatch* watch = nullptr;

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

void tick(PlaceWalk& w) {
  if (w.watch) w.watch->ticks.fetch_add(1, std::memory_order_relaxed);
}

void walk_dir(PlaceWalk& w, DirNode& node, std::string& last_path) {
  const int fd = open(node.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  tick(w);
  std::optional<DirIdentity> identity;
  if (fd >= 0) {
    identity = identify(fd, "", AT_EMPTY_PATH);
    if (identity) {
      // A folder reached through a link is compared with its own parent: a link on one
      // disk to an unmounted mount folder on another is no mount.
      std::optional<DirIdentity> parent = node.via_link ? identify(fd, "..", 0) : std::nullopt;
      if (!parent) parent = node.parent_identity;
      if (parent) node.mount_point = mounted_below(*identity, *parent);
      if (node.mount_point) node.fs = fs_identity(fd, *identity);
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
  if (!w.quiet) w.progress->visit(node.path, {}, w.count.load(std::memory_order_relaxed), w.token);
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
    if (!w.quiet)
      w.progress->visit(node.path, name, saturating_add(w.count.load(std::memory_order_relaxed), matched), w.token);
  };
  uint32_t position = 0;
  bool first = true;
  for (;;) {
    errno = 0;
    dirent* e = readdir(listing.get());
    if (first && node.depth == 0 && w.watch) w.watch->set(&WalkWatch::answered);
    first = false;
    if (!e) break;
    if ((position & 255) == 255) tick(w);
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++node.listed;
    ++position;
    unsigned char type = e->d_type;
    bool linked = false;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the listing: nothing. Anything else (a share that fails or does not
        // answer) says nothing about what the name holds: the rows below it stay.
        if (errno != ENOENT)
          node.untyped.emplace_back(strip_root_prefix(join_path(path_text, lossy_utf8(name)), w.root));
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_LNK) {
      // A broken link counts as a file; a link to a directory is walked; a link to a
      // FIFO, socket or device is left out like the thing itself.
      struct stat st;
      if (fstatat(dfd, e->d_name, &st, 0) == 0) {
        if (S_ISDIR(st.st_mode)) {
          type = DT_DIR;
          linked = true;
        } else if (!S_ISREG(st.st_mode)) {
          type = DT_FIFO;
        }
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
      child->via_link = linked;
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
  // glibc ends a listing whose folder went away meanwhile (getdents failing with ENOENT)
  // as if it were complete: what it did not reach would read as deleted. The next walk,
  // which finds the folder gone or back, decides.
  struct stat self;
  if (!node.unlisted && fstat(dfd, &self) == 0 && self.st_nlink == 0) node.unlisted = true;
  if (!last_name.empty()) last_path = join_path(node.path, last_name);
  add_saturating(w.count, matched);
  tick(w);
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

}  // namespace

PlaceTree walk_place(const std::string& path, const std::vector<std::string>& extensions, SharedProgress& progress,
                     uint64_t token, WalkWatch* watch) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kWalkThreads);
  auto walk = std::make_unique<PlaceWalk>();
  walk->root = lossy_utf8(path);
  walk->extensions = &extensions;
  walk->progress = &progress;
  walk->token = token;
  walk->watch = watch;
  std::unique_ptr<DirNode> tree = walk_tree(*walk, path, threads);
  if (walk->reordered && threads > 1) {
    // Rare (links to folders met elsewhere): one thread meets every folder in listing
    // order, which decides which path walks it, the same on every scan.
    auto again = std::make_unique<PlaceWalk>();
    again->root = walk->root;
    again->extensions = &extensions;
    again->progress = &progress;
    again->quiet = true;
    again->token = token;
    again->watch = watch;
    tree = walk_tree(*again, path, 1);
    walk = std::move(again);
  }
  progress.place_done(walk->last_path.empty() ? path : walk->last_path, walk->count.load(), token);
  return {std::move(walk->root), std::move(tree)};
}

}  // namespace vm::scan_detail
