// Dispatcher figures: the round trip of app_version (call in, answer out, through the
// command thread) and query_movies over 10,000 and 100,000 movies. Each scenario runs in
// a child process so that its peak resident size is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "commands/context.h"
#include "commands/invoke.h"
#include "library/catalog.h"

namespace {

using namespace vm;
using namespace vm::commands;
using Clock = std::chrono::steady_clock;

// Measures Dispatcher calls from the caller's side: each one is sent and waited for before the
// next begins, so the figures are latencies without queueing. main forks one child per scenario
// and combines their exit codes. The version scenario needs only this stub shell, whose fixed
// answer is checked on each timed call, while the movie scenario fills a temporary catalog first
// and then queries it.
class QuietShell : public DesktopShell {
 public:
  std::string version() const override { return "0.2.1"; }
  void request_exit(int) override {}
  Status open_url(const std::string&) override { return {}; }
  bool auto_launch_enabled() override { return false; }
  Status enable_auto_launch() override { return {}; }
  Status disable_auto_launch() override { return {}; }
};

// Turns the asynchronous call into a blocking one. The callback may refer to the promise on this
// stack because f.get() does not return before the answer is set.
Answer call_sync(Dispatcher& d, const std::string& name, std::string args) {
  std::promise<Answer> done;
  auto f = done.get_future();
  d.invoke({name, std::move(args), Reply([&](Answer a) { done.set_value(std::move(a)); })});
  return f.get();
}

// Linux reports ru_maxrss in KiB. It is a high-water mark that does not fall when memory is freed.
long peak_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::string temp_dir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/velmarin-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::exit(2);
  return tmpl;
}

int bench_version() {
  CommandContext ctx;
  ctx.shell = std::make_shared<QuietShell>();
  Dispatcher d(ctx);
  // Warm-up calls, left out of the figures.
  for (int i = 0; i < 1000; ++i) call_sync(d, "app_version", "{}");
  constexpr int kCalls = 20000;
  std::vector<double> us;
  us.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = Clock::now();
    Answer a = call_sync(d, "app_version", "{}");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // The answer is JSON text, so the expected version carries its quotes. The check comes after
    // the sample is taken and costs no measured time.
    if (a.json != "\"0.2.1\"") return 1;
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  // With 20,000 calls, p99 is element 19,800 of the sorted list.
  std::printf("app_version round trip: %d calls, mean %.1f us, median %.1f us, p99 %.1f us, max %.1f us (goal < 1000 us)\n",
              kCalls, sum / kCalls, us[kCalls / 2], us[kCalls * 99 / 100], us.back());
  return 0;
}

int bench_movies(int count) {
  std::string dir = temp_dir();
  auto conn = open_catalog(dir + "/library.db");
  if (!conn) return 1;
  auto db = std::make_shared<Database>(std::move(conn).value());
  const bool seeded = with_catalog(db, [&](db::Connection& c) {
    // One transaction for all rows; otherwise SQLite would commit after each insert, and seeding
    // would take far longer.
    if (!c.exec("BEGIN").ok()) return false;
    auto place = c.exec("INSERT INTO place (id, path, name) VALUES (1, '/media/Movies', 'Movies')");
    auto ins = c.prepare(
        "INSERT INTO movie (id, title, relative_path, place_id, duration, added_at, container, video_codec, "
        "audio_codec, width, height, playability) VALUES (?1, ?2, ?3, 1, 5400.5, 1700000000, 'matroska,webm', "
        "'h264', 'aac', 1920, 1080, 'remux')");
    auto prog = c.prepare("INSERT INTO progress (movie_id, episode, position_secs, updated_at) "
                          "VALUES (?1, 0, 1234.5, 1700000100)");
    if (!place.ok() || !ins.ok() || !prog.ok()) return false;
    for (int i = 1; i <= count; ++i) {
      std::string title = "Movie number " + std::to_string(i);
      ins->bind(1, int64_t{i}).bind(2, title).bind(3, "/Movie number " + std::to_string(i) + " (2001).mkv");
      // A statement that has run must be reset before it can be bound and run again.
      if (!ins->run().ok() || !ins->reset().ok()) return false;
      // Every third movie gets a progress row: 3,333 of them for 10,000 movies.
      if (i % 3 == 0) {
        prog->bind(1, int64_t{i});
        if (!prog->run().ok() || !prog->reset().ok()) return false;
      }
    }
    return c.exec("COMMIT").ok();
  });
  if (!seeded) return 1;
  // Read after seeding, so the rise to the final peak comes from the calls and not from filling
  // the catalog.
  long before = peak_kib();
  CommandContext ctx;
  ctx.db = db;
  Dispatcher d(ctx);
  constexpr int kRuns = 5;
  double best = 1e18, total = 0;
  size_t bytes = 0;
  for (int r = 0; r < kRuns; ++r) {
    auto t0 = Clock::now();
    Answer a = call_sync(d, "query_movies", "{}");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (a.kind != Answer::Kind::Resolved) return 1;
    bytes = a.json.size();
    best = std::min(best, ms);
    total += ms;
  }
  std::printf("query_movies %6d movies: best %.1f ms, mean %.1f ms, answer %.1f MiB, peak RSS %.1f MiB "
              "(%.1f MiB before the calls)\n",
              count, best, total / kRuns, bytes / 1048576.0, peak_kib() / 1024.0, before / 1024.0);
  std::filesystem::remove_all(dir);
  return 0;
}

// The flush before fork keeps buffered text from being printed by both processes. The child
// flushes again because _Exit does not. fork copies only the calling thread, so fn has to create
// its Dispatcher itself, in the child. A child killed by a signal counts as 1.
int in_child(int (*fn)(int), int arg) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = fn(arg);
    std::fflush(stdout);
    std::_Exit(rc);  // no exit handlers of the parent in the child
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main() {
  // A lambda without captures converts to the plain function pointer in_child takes; it drops the
  // unused argument.
  int rc = in_child([](int) { return bench_version(); }, 0);
  rc |= in_child(bench_movies, 10000);
  rc |= in_child(bench_movies, 100000);
  if (rc) std::fprintf(stderr, "a benchmark failed\n");
  return rc;
}
