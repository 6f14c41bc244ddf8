// Prints: the time from an HLS remux start to its ready playlist for a 60-second 1080p
// clip, against plain ffmpeg with the same arguments run alone until its playlist (the
// first segment) appears, as a ratio; the same for transcodes of 1080p30, 1080p60,
// 2160p30 and 2160p60 HEVC with the process held on two CPUs (0 and 1 when it may use
// them), as they are and each shared with a spinning thread, with ffmpeg's CPU time to its
// first playlist; and the cover backfill's seconds per title against the same ffprobe and
// ffmpeg commands run alone on the same files, as a ratio.
//
// Goal of the transcode rows: every start's first playlist within the app's 8 s wait on
// two pinned cores, also with each core shared; each row prints "goal met" or "goal
// missed". Run it as `taskset -c 0,1 build-bench/bench/media/media_bench` from the
// worktree (the clips are made once, in the current directory).
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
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
#include "support/spinner.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 7;
constexpr int kTranscodeRounds = 5;
constexpr int kCoverTitles = 10;
constexpr int kCoverRounds = 3;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool run_maker(const std::string& path, const std::vector<std::string>& argv) {
  if (fs::exists(path)) return true;
  auto r = vm::run_process(argv, {.timeout = std::chrono::seconds(900)});
  if (!r || !r->success()) {
    std::fprintf(stderr, "making %s failed: %s\n", path.c_str(), r ? r->output.c_str() : r.error().chain().c_str());
    return false;
  }
  fs::rename(path + ".part", path);
  return true;
}

bool make_clip(const std::string& path) {
  return run_maker(path, {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=60",
                          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "libx264",
                          "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "matroska",
                          path + ".part"});
}

// HEVC as films and phones carry it: film grain (which costs the decoder and the encoder
// what a real picture does: the cover test pattern alone is nearly free), 20 Mbit/s 10-bit
// at 2160p, 8 Mbit/s 8-bit at 1080p; 10 seconds, more than two whole segments.
bool make_hevc_clip(const std::string& path, bool uhd, int rate) {
  return run_maker(path, {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                          std::string("testsrc2=size=") + (uhd ? "3840x2160" : "1920x1080") +
                              ":rate=" + std::to_string(rate) + ":duration=10",
                          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10", "-vf",
                          std::string("noise=alls=12:allf=t,format=") + (uhd ? "yuv420p10le" : "yuv420p"), "-c:v",
                          "libx265", "-preset", "ultrafast", "-b:v", uhd ? "20M" : "8M", "-x265-params",
                          "log-level=error:pools=4", "-g", std::to_string(2 * rate), "-c:a", "aac", "-f", "matroska", path + ".part"});
}

// Every thread of the process on `mask`. Children are forked by a thread of their own
// (core/subprocess), so holding one thread would leave ffmpeg free.
bool set_process_affinity(const cpu_set_t& mask) {
  bool ok = true;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    // A thread that ended meanwhile needs nothing.
    if (tid <= 0 || (::sched_setaffinity(tid, sizeof mask, &mask) != 0 && errno != ESRCH)) ok = false;
  }
  return ok && !ec;
}

// Holds the process, and every child it starts, on CPUs 0 and 1 (or the first two it may
// use) until destroyed.
class TwoCpus {
 public:
  TwoCpus() {
    CPU_ZERO(&saved_);
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t two;
    CPU_ZERO(&two);
    if (CPU_ISSET(0, &saved_) && CPU_ISSET(1, &saved_)) {
      CPU_SET(0, &two);
      CPU_SET(1, &two);
    } else {
      for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
        if (CPU_ISSET(cpu, &saved_)) CPU_SET(cpu, &two);
    }
    ok_ = CPU_COUNT(&two) == 2 && set_process_affinity(two);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &two)) {
        names_ += (names_.empty() ? "" : ",") + std::to_string(cpu);
        cpus_.push_back(cpu);
      }
  }
  ~TwoCpus() { set_process_affinity(saved_); }
  bool ok() const { return ok_; }
  const std::string& names() const { return names_; }
  const std::vector<int>& cpus() const { return cpus_; }

 private:
  cpu_set_t saved_;
  std::vector<int> cpus_;
  bool ok_ = false;
  std::string names_;
};

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// ffmpeg's own CPU time so far (all its threads), in seconds; -1 when unreadable.
double cpu_secs(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Fields 14 and 15 (utime, stime) follow the command name, which ends at the last ')'.
  const char* p = std::strrchr(buf, ')');
  unsigned long long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct PlainRun {
  double wall = -1;  // seconds to the playlist
  double cpu = -1;   // ffmpeg's CPU seconds by then
};

// ffmpeg alone, polled every millisecond for its playlist (up to `limit`).
PlainRun plain_ffmpeg(vm::HlsCommand cmd, const std::string& dir,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
  fs::create_directories(dir);
  cmd.dir = dir;
  const auto start = Clock::now();
  auto child = vm::ChildProcess::spawn(vm::hls_ffmpeg_args(cmd), {.log_path = dir + "/ffmpeg.log"});
  if (!child) return {};
  while (!exists(dir + "/master.m3u8") && Clock::now() - start < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PlainRun run{secs(Clock::now() - start), cpu_secs(child->pid())};
  child->kill_and_wait();
  fs::remove_all(dir);
  return run;
}

double session_start(vm::HlsManager& manager, const std::string& clip, int64_t movie, bool transcode = false) {
  vm::HlsRequest req;
  req.source = clip;
  req.ffmpeg = "ffmpeg";
  req.movie_id = movie;
  req.transcode = transcode;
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
  vm::HlsCommand remux;
  remux.ffmpeg = "ffmpeg";
  remux.source = clip_cache;
  for (int i = 0; i < kRounds; ++i) {
    plain.push_back(plain_ffmpeg(remux, work + "/plain").wall);
    vm::HlsManager manager(config);  // a fresh table each round: no reuse
    ours.push_back(session_start(manager, clip_cache, i + 1));
  }
  const double o = median(ours), p = median(plain);
  std::printf("hls remux 1080p 60 s, median of %d: start_hls_session %.3f s, plain ffmpeg %.3f s, ratio %.2f\n", kRounds, o,
              p, o / p);
  std::fflush(stdout);

  // Transcodes on two CPUs, first as they are, then with each shared with a spinning
  // thread: a busy two-core computer, which leaves ffmpeg about one CPU's time.
  struct Source {
    const char* label;
    bool uhd;
    int rate;
  } sources[] = {{"1080p30", false, 30}, {"1080p60", false, 60}, {"2160p30 10-bit", true, 30}, {"2160p60 10-bit", true, 60}};
  const std::string encoder = vm::choose_encoder(vm::probe_encoders("ffmpeg"), vm::render_node_opens(config.render_node));
  for (bool busy : {false, true}) {
    for (const Source& src : sources) {
      const std::string hevc = fs::current_path().string() + "/media-bench-hevc-" + (src.uhd ? "2160p10-" : "1080p-") +
                               std::to_string(src.rate) + "fps-10s.mkv";
      {
        // The clip is made once, on at most four CPUs.
        cpu_set_t four, saved;
        ::sched_getaffinity(0, sizeof saved, &saved);
        CPU_ZERO(&four);
        for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&four) < 4; ++cpu)
          if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &four);
        set_process_affinity(four);
        const bool made = make_hevc_clip(hevc, src.uhd, src.rate);
        set_process_affinity(saved);
        if (!made) return 1;
      }
      vm::HlsConfig tc = config;
      // The figure, also when it misses the app's wait.
      tc.playlist_wait = std::chrono::seconds(60);
      // The session's own command: the encoder it chooses, the rate its probe reads.
      vm::HlsCommand cmd;
      cmd.ffmpeg = "ffmpeg";
      cmd.source = hevc;
      cmd.transcode = true;
      cmd.encoder = encoder;
      if (auto probe = vm::probe_media(vm::ffprobe_path(), hevc)) cmd.source_video.frame_rate = probe->frame_rate;
      TwoCpus pinned;
      if (!pinned.ok()) {
        std::fprintf(stderr, "cannot hold the process on two CPUs\n");
        return 1;
      }
      std::vector<std::unique_ptr<vm::test::Spinner>> spinners;
      if (busy)
        for (int cpu : pinned.cpus()) spinners.push_back(std::make_unique<vm::test::Spinner>(cpu));
      std::vector<double> t_ours, t_plain, c_plain;
      for (int i = 0; i < kTranscodeRounds; ++i) {
        const PlainRun run = plain_ffmpeg(cmd, work + "/plain", std::chrono::seconds(60));
        t_plain.push_back(run.wall);
        c_plain.push_back(run.cpu);
        vm::HlsManager manager(tc);
        t_ours.push_back(session_start(manager, hevc, 100 + i, true));
      }
      spinners.clear();
      if (std::ranges::any_of(t_ours, [](double t) { return t < 0; })) return 1;
      const double to = median(t_ours), tp = median(t_plain);
      const int within = static_cast<int>(std::ranges::count_if(t_ours, [](double t) { return t < 8.0; }));
      std::printf("hls transcode %s HEVC (%s) on CPUs %s%s, median of %d: start_hls_session %.3f s "
                  "(max %.3f, %d of %d within the 8 s wait), plain ffmpeg %.3f s (%.2f CPU s), ratio %.2f: goal %s\n",
                  src.label, cmd.encoder.c_str(), pinned.names().c_str(),
                  busy ? " each shared with a spinning thread" : "", kTranscodeRounds, to,
                  *std::ranges::max_element(t_ours), within, kTranscodeRounds, tp, median(c_plain), to / tp,
                  within == kTranscodeRounds ? "met" : "missed");
      std::fflush(stdout);
    }
  }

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
