#include "library/cover_backfill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/json_read.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "library/catalog.h"
#include "library/playability.h"
#include "library/scan.h"
#include "media/probe.h"
#include "media/tools.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

void print_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

enum class CoverOutcome { Covered, RowGone };

// Why a title got no cover. Only a failure that belongs to the file stamps it; one of the
// output (a full, read-only or failing cover disk), of a source disk that is away or of
// a tool that could not run leaves it a candidate for the next pass.
struct CoverFailure {
  CoverFailure(Error e, bool retry = false) : error(std::move(e)), retry(retry) {}
  Error error;
  bool retry;
};

bool output_errno(int e) { return e == ENOSPC || e == EROFS || e == EIO || e == EDQUOT; }

// A file changed this recently may still be being copied (its index comes at the end).
constexpr std::chrono::seconds kGrowingWindow{10};

struct FileState {
  bool present = false;
  off_t size = 0;
  struct timespec mtime {};
};
FileState file_state(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_size, st.st_mtim};
}

// Whether the file's disk answers a stat within a moment. A probe or ffmpeg run that
// timed out on a share that hangs says nothing about the file. The stat runs on a thread
// of its own, left to end when the share answers.
constexpr std::chrono::seconds kAnswerLimit{3};
bool answers_in_time(const std::string& path) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto answer = std::make_shared<Answer>();
  try {
    std::thread([answer, path] {
      struct stat st;
      (void)::stat(path.c_str(), &st);
      {
        std::lock_guard lock(answer->mutex);
        answer->done = true;
      }
      answer->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return true;  // no thread to spare: the caller's own calls decide
  }
  std::unique_lock lock(answer->mutex);
  return answer->cv.wait_for(lock, kAnswerLimit, [&] { return answer->done; });
}

// Whether a file that failed may still be growing: its size or time changed while it
// was read, or it was written within the last few seconds.
bool still_growing(const FileState& before, const std::string& path) {
  const FileState after = file_state(path);
  if (!after.present) return false;
  if (after.size != before.size || after.mtime.tv_sec != before.mtime.tv_sec ||
      after.mtime.tv_nsec != before.mtime.tv_nsec)
    return true;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - after.mtime.tv_sec < kGrowingWindow.count();
}

// A short write into the cover directory, for an ffmpeg run that failed: its own report
// names the output's trouble only in words.
bool cover_dir_unwritable(const fs::path& dir, const std::string& ffmpeg_report) {
  for (int e : {ENOSPC, EROFS, EIO, EDQUOT})
    if (ffmpeg_report.find(std::strerror(e)) != std::string::npos) return true;
  const std::string probe = (dir / ".write-check").string();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return output_errno(errno);
  const std::string block(4096, '\0');
  const bool wrote = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  const int err = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  return !wrote && output_errno(err);
}

// One title: probe, store, grab, record the cover and stamp. A scan may remove the row at
// any point without the lock: a cover made for it then is deleted and nothing is
// announced. The stamp comes last, so that a title whose run ends before its cover
// exists (a quit, a crash, a full disk) is tried again.
Result<CoverOutcome, CoverFailure> cover_one(AppHandle& app, const CoverCandidate& c, const fs::path& cover_dir,
                                             const std::string& ffmpeg, const std::string& ffprobe,
                                             const CoverBackfillOptions& options) {
  const DbHandle db = app.db();
  const std::string source = cover_source_file(c);
  if (!answers_in_time(source)) return Unexpected{CoverFailure(Error(source + " does not answer"), true)};
  const FileState before = file_state(source);
  auto probed = probe_media(ffprobe, source);
  if (!probed) {
    std::error_code ec;
    // A source on a disk that is away or does not answer is no fault of the file, nor is one
    // still copied.
    const bool retry = !answers_in_time(source) || !fs::exists(source, ec) ||
                       starts_with(probed.error().outer(), "spawn ") || still_growing(before, source);
    return Unexpected{CoverFailure(std::move(probed).error(), retry)};
  }
  const ProbeInfo info = std::move(*probed);
  VM_TRY(const bool row_gone, with_catalog(db, [&](db::Connection& conn) -> Result<bool> {
    VM_CHECK(store_probe_result(conn, c.id, info, ProbeStamp::Keep));
    return conn.changes() == 0;
  }));
  if (row_gone) return CoverOutcome::RowGone;

  const double seek = cover_seek_secs(info.duration, c.duration);
  const fs::path output = cover_dir / (to_text(c.id) + ".jpg");
  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);
  if (ec) return Unexpected{CoverFailure(Error(ec.message()).context("create cover dir"), output_errno(ec.value()))};

  RunOptions run_options;
  run_options.timeout = options.ffmpeg_timeout;
  auto run = run_process(cover_ffmpeg_args(ffmpeg, seek, source, output.string()), run_options);
  if (!run) return Unexpected{CoverFailure(std::move(run).error().context("spawn ffmpeg for " + source), true)};
  // ffmpeg's own report goes where the application's output goes.
  std::fwrite(run->output.data(), 1, run->output.size(), stderr);
  // An empty file is what a write into a full disk may leave behind: no cover either.
  const auto size = fs::file_size(output, ec);
  if (!run->success() || ec || size == 0) {
    // Ended by a signal that was not the time limit: the session is ending, not the file.
    const bool ended = !run->exited && !run->timed_out;
    const bool retry =
        ended || (run->timed_out && !answers_in_time(source)) ||
        (!run->timed_out && (cover_dir_unwritable(cover_dir, run->output) || still_growing(before, source)));
    return Unexpected{CoverFailure(Error("ffmpeg produced no cover for " + source), retry)};
  }

  return with_catalog(db, [&](db::Connection& conn) -> Result<CoverOutcome, CoverFailure> {
    VM_TRY(bool recorded, set_movie_cover(conn, c.id, lossy_utf8(output.string())));
    if (recorded) {
      VM_CHECK(stamp_probed_at(conn, c.id));
      return CoverOutcome::Covered;
    }
    // Under the lock, so that a title added again with this id cannot lose its new cover.
    fs::remove(output, ec);
    return CoverOutcome::RowGone;
  });
}

}  // namespace

Result<std::vector<CoverCandidate>> map_cover_candidates(db::Statement& rows) {
  std::vector<CoverCandidate> out;
  for (;;) {
    VM_TRY(bool more, rows.step());
    if (!more) break;
    CoverCandidate c;
    VM_TRY(c.id, rows.get_i64(0));
    VM_TRY(c.path, rows.get_text(1));
    VM_TRY(c.children_json, rows.get_opt_text(2));
    VM_TRY(c.duration, rows.get_opt_f64(3));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<CoverCandidate>> read_cover_candidates(db::Connection& conn) {
  VM_TRY(db::Statement st, conn.prepare("SELECT m.id, p.path || m.relative_path AS path, m.children_json, m.duration "
                                        "FROM movie m JOIN place p ON p.id = m.place_id "
                                        "WHERE m.cover IS NULL AND m.probed_at IS NULL ORDER BY m.id"));
  return map_cover_candidates(st);
}

Result<bool> cover_candidates_remain(db::Connection& conn) {
  VM_TRY(db::Statement st, conn.prepare("SELECT EXISTS(SELECT 1 FROM movie WHERE cover IS NULL AND probed_at IS NULL)"));
  VM_TRY(const bool row, st.step());
  if (!row) return false;
  VM_TRY(const int64_t any, st.get_i64(0));
  return any != 0;
}

Result<bool> set_movie_cover(db::Connection& c, int64_t movie_id, std::string_view cover_path) {
  VM_TRY(auto st, c.prepare("UPDATE movie SET cover = ?2 WHERE id = ?1"));
  st.bind(1, movie_id).bind(2, cover_path);
  VM_CHECK(st.run());
  return c.changes() > 0;
}

Status stamp_probed_at(db::Connection& c, int64_t movie_id) {
  VM_TRY(auto st, c.prepare("UPDATE movie SET probed_at = unixepoch() WHERE id = ?1"));
  st.bind(1, movie_id);
  return st.run();
}

std::string cover_source_file(const CoverCandidate& c) {
  if (!c.children_json) return c.path;
  auto parsed = json::parse(*c.children_json);
  if (!parsed || !parsed->is_array() || parsed->empty()) return c.path;
  for (const auto& entry : *parsed)
    if (!entry.is_string()) return c.path;
  return c.path + parsed->front().get<std::string>();
}

double cover_seek_secs(std::optional<double> probed, std::optional<double> stored) {
  const std::optional<double> d = probed ? probed : stored;
  if (d && *d > 0 && *d < 16) return *d / 2;
  return 8.0;
}

std::vector<std::string> cover_ffmpeg_args(const std::string& ffmpeg, double seek, const std::string& source,
                                           const std::string& output) {
  return {ffmpeg, "-y", "-ss", to_fixed(seek, 3), "-i", path_arg(source), "-frames:v", "1", "-an", "-vf",
          "scale=-2:720", "-q:v", "3", path_arg(output)};
}

void run_cover_pass(AppHandle& app, const CoverBackfillOptions& options) {
  const auto pass_start = std::chrono::steady_clock::now();
  const DbHandle db = app.db();
  const SseBus bus = app.bus();
  auto data_dir = resolve_app_data_dir(app);
  if (!data_dir) return print_line("cover backfill aborted: " + data_dir.error().outer());
  const fs::path cover_dir = fs::absolute(*data_dir / std::string(kCoverDirName));
  std::error_code ec;
  fs::create_directories(cover_dir, ec);
  if (ec) return print_line("cover backfill aborted: create cover dir");
  const std::string ffprobe = options.ffprobe ? options.ffprobe() : ffprobe_path();
  const std::string ffmpeg = options.ffmpeg ? options.ffmpeg() : ffmpeg_path();

  auto read = with_catalog(db, [](db::Connection& conn) { return read_cover_candidates(conn); });
  if (!read) return print_line("cover backfill aborted: " + read.error().outer());
  const std::vector<CoverCandidate> candidates = std::move(*read);

  std::vector<int64_t> pending;
  auto last_announcement = pass_start;
  for (const auto& c : candidates) {
    auto done = cover_one(app, c, cover_dir, ffmpeg, ffprobe, options);
    if (done) {
      if (*done == CoverOutcome::Covered) pending.push_back(c.id);
    } else {
      print_line("cover backfill skipped movie " + to_text(c.id) + ": " + done.error().error.outer());
      if (!done.error().retry) {
        const Status stamped = with_catalog(db, [&](db::Connection& conn) { return stamp_probed_at(conn, c.id); });
        if (!stamped) print_line("probe stamp failed for movie " + to_text(c.id) + ": " + stamped.error().outer());
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (!pending.empty() && now - last_announcement >= options.announce_every) {
      publish_library_updated(bus, app, pending);
      pending.clear();
      last_announcement = now;
    }
  }
  publish_library_updated(bus, app, pending);
}

bool CoverTriggers::send(AppHandlePtr app) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(app));
  }
  cv_.notify_one();
  return true;
}

void CoverTriggers::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool CoverTriggers::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<AppHandlePtr> CoverTriggers::receive(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !queue_.empty() || closed_; };
  if (timeout)
    cv_.wait_for(lock, *timeout, ready);
  else
    cv_.wait(lock, ready);
  if (queue_.empty()) return std::nullopt;
  AppHandlePtr app = std::move(queue_.front());
  queue_.pop_front();
  return app;
}

void run_cover_backfill(std::shared_ptr<CoverTriggers> triggers, CoverBackfillOptions options) {
  for (;;) {
    auto held = triggers->receive(std::nullopt);
    if (!held) return;
    // A burst of refreshes gives one pass, `debounce` after the last of them.
    while (auto next = triggers->receive(options.debounce)) held = std::move(next);
    try {
      run_cover_pass(**held, options);
    } catch (...) {
      print_line("cover backfill panicked; scheduler remains available");
    }
  }
}

CoverTriggers& start_cover_backfill() {
  // Process-wide and used by a detached thread until the process ends: never destroyed.
  static std::shared_ptr<CoverTriggers>* scheduler = [] {
    auto* triggers = new std::shared_ptr<CoverTriggers>(std::make_shared<CoverTriggers>());
    try {
      std::thread([t = *triggers] {
        try {
          run_cover_backfill(t);
        } catch (...) {
          t->close();  // the worker is gone: later sends fail and are reported
        }
      }).detach();
    } catch (...) {
      (*triggers)->close();
    }
    return triggers;
  }();
  return **scheduler;
}

bool wake_cover_backfill_if_pending(const AppHandlePtr& app, const std::function<bool(AppHandlePtr)>& send) {
  auto remain = with_catalog(app->db(), [](db::Connection& conn) { return cover_candidates_remain(conn); });
  if (!remain) {
    print_line("cover backfill not resumed: " + remain.error().outer());
    return false;
  }
  if (!*remain) return true;
  if (send ? send(app) : start_cover_backfill().send(app)) return true;
  print_line("cover backfill scheduler is unavailable");
  return false;
}

}  // namespace vm
