// Scan and list figures on a synthetic library: 100,000 empty video files in 20,000
// folders below the temporary directory (or the directory given as the argument),
// beside `find TREE -type f | wc -l` on the same tree in the same run: the first scan,
// an unchanged rescan and a rescan after 1% of the files were renamed (warm cache), the
// first scan with a cold cache (as root: the caches are dropped before each side), and
// the longest time the scan held the catalog lock in one go.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/subprocess.h"
#include "core/text.h"
#include "library/app_handle.h"
#include "library/catalog.h"
#include "library/scan.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTopFolders = 200;
constexpr int kLeafFolders = 100;  // per top folder: 20,000 leaves
constexpr int kFilesPerLeaf = 5;   // 100,000 files
constexpr int kRounds = 3;

class CountingApp : public vm::AppHandle {
 public:
  CountingApp(vm::DbHandle db, std::string dir) : db_(std::move(db)), dir_(std::move(dir)) {}
  vm::Status emit(std::string_view, std::string_view) override {
    ++emits;
    return {};
  }
  vm::Result<fs::path> app_data_dir() override { return fs::path(dir_); }
  vm::DbHandle db() const override { return db_; }
  vm::SseBus bus() const override { return bus_; }
  std::atomic<int> emits{0};

 private:
  vm::DbHandle db_;
  std::string dir_;
  vm::SseBus bus_;
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string ms(double v) { return vm::to_fixed(v, 1) + " ms"; }

constexpr size_t kFiles = static_cast<size_t>(kTopFolders) * kLeafFolders * kFilesPerLeaf;

std::string movie_name(int t, int l, int f) {
  return "Movie " + std::to_string(t) + "-" + std::to_string(l) + "-" + std::to_string(f) + ".mkv";
}

void make_tree(const std::string& root) {
  for (int t = 0; t < kTopFolders; ++t) {
    const std::string top = root + "/Collection " + std::to_string(t);
    for (int l = 0; l < kLeafFolders; ++l) {
      const std::string leaf = top + "/Folder " + std::to_string(l);
      fs::create_directories(leaf);
      for (int f = 0; f < kFilesPerLeaf; ++f) {
        const std::string file = leaf + "/" + movie_name(t, l, f);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
      }
    }
  }
}


// Renames the first file of every 20th folder (1% of the files), or renames it back.
void rename_every_hundredth(const std::string& root, bool away) {
  for (int t = 0; t < kTopFolders; ++t)
    for (int l = 0; l < kLeafFolders; l += 20) {
      const std::string leaf = root + "/Collection " + std::to_string(t) + "/Folder " + std::to_string(l) + "/";
      const std::string name = leaf + movie_name(t, l, 0), renamed = name + ".renamed.mkv";
      if (away) ::rename(name.c_str(), renamed.c_str());
      else ::rename(renamed.c_str(), name.c_str());
    }
}

bool drop_caches() {
  ::sync();
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "3", 1) == 1;
  ::close(fd);
  return ok;
}

// Times one scan while a contender thread keeps taking the catalog lock; the longest
// wait it sees is how long the scan held the lock in one go.
struct ScanFigures {
  double total_ms = 0;
  double longest_lock_wait_ms = 0;
  vm::RefreshSummary summary;
};

ScanFigures timed_scan(const vm::DbHandle& db, CountingApp& app) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest_ns{0};
  std::thread contender([&] {
    while (!stop.load()) {
      const auto t0 = Clock::now();
      vm::with_catalog(db, [](vm::db::Connection&) {});
      const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      if (waited > longest_ns.load()) longest_ns.store(waited);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ScanFigures f;
  const auto t0 = Clock::now();
  auto r = vm::scan_library(db, app);
  f.total_ms = ms_since(t0);
  stop = true;
  contender.join();
  if (!r) {
    std::fprintf(stderr, "scan failed: %s\n", r.error().chain().c_str());
    std::exit(1);
  }
  f.summary = std::move(r).value();
  f.longest_lock_wait_ms = static_cast<double>(longest_ns.load()) / 1e6;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path work = base / ("velmarin-scan-bench-" + std::to_string(getpid()));
  const std::string tree = (work / "tree").string();
  const std::string data = (work / "data").string();
  fs::create_directories(work / "data" / "cover");

  // Context for the figures: what first touching fresh memory costs on this machine
  // (a list of 100k movies and its JSON text are about 100 MB).
  auto t0 = Clock::now();
  {
    constexpr size_t kBytes = 100u << 20;
    auto touch = std::make_unique_for_overwrite<char[]>(kBytes);
    std::fill(touch.get(), touch.get() + kBytes, 'x');
    volatile char sink = touch[kBytes / 2];
    (void)sink;
  }
  std::printf("first touch of 100 MB of fresh memory: %s\n", ms(ms_since(t0)).c_str());

  t0 = Clock::now();
  make_tree(tree);
  std::printf("tree: %d files in %d folders under %s (made in %s)\n", kTopFolders * kLeafFolders * kFilesPerLeaf,
              kTopFolders * kLeafFolders, tree.c_str(), ms(ms_since(t0)).c_str());

  // The machine may be shared: every figure is the best of kRounds runs.
  auto find_once = [&] {
    const auto s = Clock::now();
    auto r = vm::run_process({"sh", "-c", "find \"$1\" -type f | wc -l", "sh", tree});
    const double took = ms_since(s);
    if (!r || !r->success()) {
      std::fprintf(stderr, "find failed\n");
      std::exit(1);
    }
    return std::pair{took, r->output};
  };
  find_once();  // same cache state for both sides
  double find_ms = 1e300;
  std::string find_out;
  for (int i = 0; i < kRounds; ++i) {
    auto [took, out] = find_once();
    find_ms = std::min(find_ms, took);
    find_out = out;
  }
  while (!find_out.empty() && find_out.back() == '\n') find_out.pop_back();
  std::printf("find TREE -type f | wc -l: %s (%s files)\n", ms(find_ms).c_str(), find_out.c_str());

  vm::DbHandle db;
  std::unique_ptr<CountingApp> app;
  double longest_hold = 0;
  auto fresh_catalog = [&] {
    const std::string db_file = data + "/library.db";
    app.reset();
    db.reset();
    fs::remove(db_file);
    auto conn = vm::open_catalog(db_file);
    if (!conn) {
      std::fprintf(stderr, "open library db: %s\n", conn.error().chain().c_str());
      std::exit(1);
    }
    db = std::make_shared<vm::Database>(std::move(conn).value());
    if (!vm::with_catalog(db, [&](vm::db::Connection& c) { return vm::add_place(c, tree, std::nullopt); })) std::exit(1);
    app = std::make_unique<CountingApp>(db, data);
  };
  auto scan = [&] {
    ScanFigures f = timed_scan(db, *app);
    longest_hold = std::max(longest_hold, f.longest_lock_wait_ms);
    return f;
  };

  double first_ms = 1e300, first_hold = 0;
  for (int round = 0; round < kRounds; ++round) {
    fresh_catalog();
    ScanFigures f = scan();
    if (f.summary.added.size() != kFiles) std::fprintf(stderr, "first scan added %zu\n", f.summary.added.size());
    first_ms = std::min(first_ms, f.total_ms);
    first_hold = std::max(first_hold, f.longest_lock_wait_ms);
  }
  std::printf("first scan: %s (%.2fx find; goal 1.5x), %zu added, %d progress events, longest lock hold %s\n",
              ms(first_ms).c_str(), first_ms / find_ms, kFiles, app->emits.load(), ms(first_hold).c_str());

  double again_ms = 1e300, again_hold = 0;
  for (int round = 0; round < kRounds; ++round) {
    ScanFigures f = scan();
    if (!(f.summary == vm::RefreshSummary{})) std::fprintf(stderr, "unchanged rescan changed rows\n");
    again_ms = std::min(again_ms, f.total_ms);
    again_hold = std::max(again_hold, f.longest_lock_wait_ms);
  }
  std::printf("unchanged rescan: %s (%.2fx find; goal 1.0x), three empty lists, longest lock hold %s\n",
              ms(again_ms).c_str(), again_ms / find_ms, ms(again_hold).c_str());

  // One file in a hundred renamed, back and forth: each rescan removes and adds 1,000.
  double changed_ms = 1e300, changed_hold = 0;
  for (int round = 0; round < kRounds; ++round) {
    rename_every_hundredth(tree, round % 2 == 0);
    ScanFigures f = scan();
    if (f.summary.added.size() != kFiles / 100 || f.summary.removed.size() != kFiles / 100)
      std::fprintf(stderr, "1%% rescan: %zu added, %zu removed\n", f.summary.added.size(), f.summary.removed.size());
    changed_ms = std::min(changed_ms, f.total_ms);
    changed_hold = std::max(changed_hold, f.longest_lock_wait_ms);
  }
  std::printf("rescan after 1%% renamed: %s (%.2fx find; goal 1.1x), longest lock hold %s\n", ms(changed_ms).c_str(),
              changed_ms / find_ms, ms(changed_hold).c_str());

  // Cold: the page cache, dentries and inodes dropped before each side (needs root).
  if (drop_caches()) {
    const double cold_find = find_once().first;
    fresh_catalog();
    if (!drop_caches()) std::exit(1);
    ScanFigures f = scan();
    std::printf("cold first scan: %s, cold find %s (%.2fx; goal 1.2x), longest lock hold %s\n", ms(f.total_ms).c_str(),
                ms(cold_find).c_str(), f.total_ms / cold_find, ms(f.longest_lock_wait_ms).c_str());
  } else {
    std::printf("cold first scan: not measured (%s)\n", std::strerror(errno));
  }
  std::printf("longest catalog lock hold over every scan: %s (goal 200 ms)\n", ms(longest_hold).c_str());

  if (!vm::with_catalog(db, [](vm::db::Connection& c) {
        return c.exec("INSERT INTO progress (movie_id, episode, position_secs) SELECT id, 0, 61.5 FROM movie");
      }))
    return 1;
  double list_ms = 1e300, query_ms = 1e300;
  size_t count = 0, bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    t0 = Clock::now();
    const bool listed = vm::with_catalog(db, [&](vm::db::Connection& c) {
      auto movies = vm::list_movies(c, {});
      if (!movies) return false;
      query_ms = std::min(query_ms, ms_since(t0));
      const std::string json = vm::serialize_movies(*movies);
      list_ms = std::min(list_ms, ms_since(t0));
      count = movies->size();
      bytes = json.size();
      return true;
    });
    if (!listed) return 1;
  }
  std::printf("list_movies of all with progress, JSON included: %s (query alone %s; %zu movies, %zu bytes)\n",
              ms(list_ms).c_str(), ms(query_ms).c_str(), count, bytes);
  double stream_ms = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    t0 = Clock::now();
    const bool listed = vm::with_catalog(db, [&](vm::db::Connection& c) {
      auto json = vm::list_movies_json(c, {});
      if (!json) return false;
      stream_ms = std::min(stream_ms, ms_since(t0));
      bytes = json->size();
      return true;
    });
    if (!listed) return 1;
  }
  std::printf("list_movies_json of all with progress (written while read): %s (%zu bytes)\n", ms(stream_ms).c_str(),
              bytes);

  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
