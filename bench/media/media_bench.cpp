// Prints: the time from an HLS remux start to its ready playlist for a 60-second 1080p
// clip, against plain ffmpeg with the same arguments run alone until its playlist (the
// first segment) appears, as a ratio; and the cover backfill's seconds per title against
// the same ffprobe and ffmpeg commands run alone on the same files, as a ratio.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/subprocess.h"
#include "core/text.h"
#include "library/app_handle.h"
#include "library/catalog.h"
#include "library/cover_backfill.h"
#include "media/hls_command.h"
#include "media/hls_sessions.h"
#include "media/probe.h"
#include "media/tools.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 7;
constexpr int kCoverTitles = 10;
constexpr int kCoverRounds = 3;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool make_clip(const std::string& path) {
  if (fs::exists(path)) return true;
  auto r = vm::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=60",
                            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "libx264",
                            "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "matroska",
                            path + ".part"},
                           {.timeout = std::chrono::seconds(600)});
  if (!r || !r->success()) {
    std::fprintf(stderr, "making the clip failed: %s\n", r ? r->output.c_str() : r.error().chain().c_str());
    return false;
  }
  fs::rename(path + ".part", path);
  return true;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// ffmpeg alone, polled every millisecond for its playlist.
double plain_ffmpeg(const std::string& clip, const std::string& dir) {
  fs::create_directories(dir);
  vm::HlsCommand cmd;
  cmd.ffmpeg = "ffmpeg";
  cmd.source = clip;
  cmd.dir = dir;
  const auto start = Clock::now();
  auto child = vm::ChildProcess::spawn(vm::hls_ffmpeg_args(cmd), {.log_path = dir + "/ffmpeg.log"});
  if (!child) return -1;
  while (!exists(dir + "/master.m3u8") && Clock::now() - start < std::chrono::seconds(8))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double t = secs(Clock::now() - start);
  child->kill_and_wait();
  fs::remove_all(dir);
  return t;
}

double session_start(vm::HlsManager& manager, const std::string& clip, int64_t movie) {
  vm::HlsRequest req;
  req.source = clip;
  req.ffmpeg = "ffmpeg";
  req.movie_id = movie;
  const auto start = Clock::now();
  auto r = manager.start(req);
  const double t = secs(Clock::now() - start);
  if (!r) {
    std::fprintf(stderr, "start failed: %s\n", r.error().text().c_str());
    return -1;
  }
  return t;
}

// The backfill's work for each title without the backfill: its probe command, then its
// one-frame ffmpeg command at the seek the report gives. Seconds, or -1 on a failure.
double covers_alone(const std::vector<std::string>& files, const std::string& dir) {
  fs::create_directories(dir);
  const std::string ffprobe = vm::ffprobe_path(), ffmpeg = vm::ffmpeg_path();
  vm::RunOptions probe_options;
  probe_options.timeout = vm::kProbeTimeout;
  probe_options.separate_stderr = true;
  vm::RunOptions ffmpeg_options;
  ffmpeg_options.timeout = vm::CoverBackfillOptions{}.ffmpeg_timeout;
  const auto start = Clock::now();
  for (size_t i = 0; i < files.size(); ++i) {
    auto probe = vm::run_process(
        {ffprobe, "-v", "error", "-print_format", "json", "-show_format", "-show_streams", files[i]}, probe_options);
    if (!probe || !probe->success()) return -1;
    auto report = vm::parse_probe_report(probe->output);
    if (!report) return -1;
    const double seek = vm::cover_seek_secs(report->duration, std::nullopt);
    const std::string out = dir + "/" + std::to_string(i + 1) + ".jpg";
    auto frame = vm::run_process(vm::cover_ffmpeg_args(ffmpeg, seek, files[i], out), ffmpeg_options);
    if (!frame || !frame->success() || !exists(out)) return -1;
  }
  const double t = secs(Clock::now() - start);
  fs::remove_all(dir);
  return t;
}

class BenchApp : public vm::AppHandle {
 public:
  BenchApp(vm::DbHandle db, std::string dir) : db_(std::move(db)), dir_(std::move(dir)) {}
  vm::Status emit(std::string_view, std::string_view) override { return {}; }
  vm::Result<fs::path> app_data_dir() override { return fs::path(dir_); }
  vm::DbHandle db() const override { return db_; }
  vm::SseBus bus() const override { return bus_; }

 private:
  vm::DbHandle db_;
  std::string dir_;
  vm::SseBus bus_;
};

}  // namespace

int main() {
  char tmpl[] = "/tmp/velmarin-media-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string work = tmpl;
  const std::string clip_cache = fs::current_path().string() + "/media-bench-1080p-60s.mkv";
  if (!make_clip(clip_cache)) return 1;

  vm::HlsConfig config;
  config.root = work + "/hls";
  config.janitor_period = std::chrono::hours(1);
  std::vector<double> ours, plain;
  for (int i = 0; i < kRounds; ++i) {
    plain.push_back(plain_ffmpeg(clip_cache, work + "/plain"));
    vm::HlsManager manager(config);  // a fresh table each round: no reuse
    ours.push_back(session_start(manager, clip_cache, i + 1));
  }
  const double o = median(ours), p = median(plain);
  std::printf("hls remux 1080p 60 s, median of %d: start_hls_session %.3f s, plain ffmpeg %.3f s, ratio %.2f\n", kRounds, o,
              p, o / p);

  auto conn = vm::open_catalog(work + "/library.db");
  if (!conn) return 1;
  auto db = std::make_shared<vm::Database>(std::move(*conn));
  const std::string place = work + "/place";
  fs::create_directories(place);
  vm::with_catalog(db, [&](vm::db::Connection& c) {
    (void)c.exec("INSERT INTO place (id, path) VALUES (1, '" + place + "')");
    for (int i = 1; i <= kCoverTitles; ++i) {
      const std::string name = "/t" + std::to_string(i) + ".mkv";
      fs::create_symlink(clip_cache, place + name);
      (void)c.exec("INSERT INTO movie (id, relative_path, place_id) VALUES (" + std::to_string(i) + ", '" + name + "', 1)");
    }
  });
  BenchApp app(db, work + "/data");
  std::vector<std::string> files;
  for (int i = 1; i <= kCoverTitles; ++i) files.push_back(place + "/t" + std::to_string(i) + ".mkv");
  std::fflush(stderr);
  // ffmpeg's reports go to standard error; keep the figures readable.
  int saved = ::dup(2);
  FILE* quiet = std::fopen("/dev/null", "w");
  ::dup2(::fileno(quiet), 2);
  std::vector<double> passes, alone;
  for (int round = 0; round < kCoverRounds; ++round) {
    auto pass = [&] {
      // Every title a candidate again, as after a first scan.
      vm::with_catalog(db, [&](vm::db::Connection& c) { (void)c.exec("UPDATE movie SET cover = NULL, probed_at = NULL"); });
      fs::remove_all(work + "/data");
      const auto start = Clock::now();
      vm::run_cover_pass(app, {});
      passes.push_back(secs(Clock::now() - start));
    };
    // Each side goes first every other round.
    if (round % 2 == 0) {
      pass();
      alone.push_back(covers_alone(files, work + "/alone"));
    } else {
      alone.push_back(covers_alone(files, work + "/alone"));
      pass();
    }
  }
  ::dup2(saved, 2);
  const int covered = vm::with_catalog(db, [&](vm::db::Connection& c) {
    auto st = c.prepare("SELECT count(*) FROM movie WHERE cover IS NOT NULL");
    return st && st->step().value_or(false) ? static_cast<int>(st->get_i64(0).value_or(0)) : -1;
  });
  if (covered != kCoverTitles || std::ranges::any_of(alone, [](double t) { return t < 0; })) {
    std::fprintf(stderr, "cover backfill: %d of %d titles covered; ffprobe + ffmpeg alone %s\n", covered, kCoverTitles,
                 std::ranges::any_of(alone, [](double t) { return t < 0; }) ? "failed" : "ran");
    return 1;
  }
  const double t = median(passes), a = median(alone);
  std::printf("cover backfill, median of %d: %d titles (1080p, 60 s) in %.3f s, %.3f s per title; "
              "ffprobe + ffmpeg alone %.3f s, %.3f s per title; ratio %.2f\n",
              kCoverRounds, kCoverTitles, t, t / kCoverTitles, a, a / kCoverTitles, t / a);
  fs::remove_all(work);
  return 0;
}
