// The cover backfill: a worker thread of its own that, after each burst of library
// refreshes, probes every title that has neither a cover nor a probe stamp, stores the
// probe, grabs one frame as {id}.jpg in the cover directory and announces the titles it
// covered. A title is stamped once its cover is recorded, or when its own file fails
// (unreadable, undecodable) while it is not growing; a failing cover disk, a file
// written within the last few seconds (still being copied) or an interrupted run leaves
// it for the next pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "global_state/db.h"
#include "library/app_handle.h"

namespace vm {

struct CoverCandidate {
  int64_t id = 0;
  std::string path;  // the place's path followed by relative_path
  std::optional<std::string> children_json;
  std::optional<double> duration;
  bool operator==(const CoverCandidate&) const = default;
};

// Maps rows of (id, path, children_json, duration); a column of the wrong type fails.
Result<std::vector<CoverCandidate>> map_cover_candidates(db::Statement& rows);
// The backfill's catalog reads and writes, each under the caller's catalog lock.
// Titles without cover and probe stamp, by id.
Result<std::vector<CoverCandidate>> read_cover_candidates(db::Connection& conn);
// Whether any title is still without cover and probe stamp (a pass cut short by a quit).
Result<bool> cover_candidates_remain(db::Connection& conn);
// Records the movie's cover image path; false when no movie has the id (removed).
Result<bool> set_movie_cover(db::Connection& c, int64_t movie_id, std::string_view cover_path);
// Sets probed_at = now (the cover is recorded, or the file failed): no longer a candidate.
Status stamp_probed_at(db::Connection& c, int64_t movie_id);

// The file a title's cover comes from: the path, or for a series (children_json a
// non-empty JSON array of texts) the path followed by its first entry.
std::string cover_source_file(const CoverCandidate& c);
// Half the duration (the probe's, else the stored one) when it lies in (0, 16); else 8 s.
double cover_seek_secs(std::optional<double> probed, std::optional<double> stored);
// ffmpeg -y -ss {seek, 3 decimals} -i SOURCE -frames:v 1 -an -vf scale=-2:720 -q:v 3 OUT
std::vector<std::string> cover_ffmpeg_args(const std::string& ffmpeg, double seek, const std::string& source,
                                           const std::string& output);

struct CoverBackfillOptions {
  std::chrono::milliseconds debounce{500};         // quiet time after the last trigger
  std::chrono::milliseconds announce_every{750};   // least time between announcements
  // One frame of a local file takes well under this; a hung mount must not stop the worker.
  std::chrono::seconds ffmpeg_timeout{120};
  std::function<std::string()> ffmpeg;   // empty: ffmpeg_path()
  std::function<std::string()> ffprobe;  // empty: ffprobe_path()
};

// One pass over the candidates; every failure is printed to standard error and passed
// over. Exceptions from the handle propagate to the worker loop.
void run_cover_pass(AppHandle& app, const CoverBackfillOptions& options);

// The unbounded trigger channel: a message is the application handle.
class CoverTriggers {
 public:
  // False once the channel is closed.
  bool send(AppHandlePtr app);
  void close();
  // The next trigger; waits without limit (timeout none) or up to `timeout`. None when
  // the time passed, or when the channel is closed and empty.
  std::optional<AppHandlePtr> receive(std::optional<std::chrono::milliseconds> timeout);
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<AppHandlePtr> queue_;
  bool closed_ = false;
};

// The worker loop: a trigger, then quiet for `debounce` (a further trigger replaces the
// held one and restarts the wait), then one pass with the last trigger's handle. An
// exception escaping a pass prints "cover backfill panicked; scheduler remains
// available" and the loop goes on. Returns once the channel is closed and drained.
void run_cover_backfill(std::shared_ptr<CoverTriggers> triggers, CoverBackfillOptions options = {});

// The process-wide scheduler: the first call makes the channel and starts the worker
// thread; later calls answer the same one. When the thread cannot be started the
// channel is closed, so every send fails.
CoverTriggers& start_cover_backfill();

// At start: sends one trigger when titles were left without cover and probe stamp, so
// that a pass a quit cut short goes on without a refresh; otherwise starts nothing.
// `send` queues the trigger (start_cover_backfill().send by default). False, with the
// reason on standard error, when the catalog could not be read or nothing took the trigger.
bool wake_cover_backfill_if_pending(const AppHandlePtr& app, const std::function<bool(AppHandlePtr)>& send = {});

}  // namespace vm
