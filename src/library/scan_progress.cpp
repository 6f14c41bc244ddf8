/*
 * Carries scan progress from the walking threads to the app as events, and sends library
 * refreshes. Threads report through SharedProgress, which drops calls that come too early or carry
 * another place's token and passes the rest, under its mutex, to a ScanProgressReporter. The
 * reporter adds the counts of finished places and spaces its events by the interval, holding back
 * the newest report until a later one or flush sends it.
 */
#include <algorithm>

#include "core/json_writer.h"
#include "core/text.h"
#include "global_state/sse_bus.h"
#include "library/scan_internal.h"

namespace vm {

namespace scan_detail {

void SharedProgress::begin_place(uint64_t token) {
  std::lock_guard lock(mutex_);
  place_ = token;
  shown_ = 0;
}

void SharedProgress::visit(std::string_view dir, std::string_view name, uint64_t count, uint64_t token) {
  // Tested before the lock so that walkers seldom wait for each other; a stale due_ costs at most
  // a late or needless report, as the reporter checks the interval itself.
  if (clock_().time_since_epoch().count() < due_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  if (!reporter_ || token != place_) return;
  // Threads read the count at different moments: within a place the count shown never
  // goes back.
  shown_ = std::max(shown_, count);
  reporter_->report(name.empty() ? std::string(dir) : join_path(dir, name), shown_);
  settle();
}

void SharedProgress::place_done(std::string_view last_path, uint64_t total, uint64_t token) {
  std::lock_guard lock(mutex_);
  if (!reporter_ || token != place_) return;
  shown_ = 0;
  reporter_->report(last_path, total);
  settle();
  reporter_->next_place();
}

void SharedProgress::abandon_place() {
  std::lock_guard lock(mutex_);
  shown_ = 0;
  if (reporter_) reporter_->next_place();
  // No walk may use this token: late calls from the place given up then fail the token test.
  place_ = std::numeric_limits<uint64_t>::max();
}

// Waits for a report in progress; calls after it find no reporter and return.
void SharedProgress::close() {
  std::lock_guard lock(mutex_);
  reporter_ = nullptr;
}

// Needs mutex_ held and reporter_ set.
void SharedProgress::settle() {
  if (auto last = reporter_->last_emit()) due_.store((*last + interval_).time_since_epoch().count());
}

}  // namespace scan_detail

std::string scan_progress_json(const ScanProgress& p) {
  json::Writer w(p.path.size() + 32);
  w.begin_object().member("path", p.path).member("found", p.found).end_object();
  return w.take();
}

ScanProgressReporter::ScanProgressReporter(AppHandle& app, std::chrono::milliseconds interval, SteadyClock clock)
    : app_(app), interval_(interval), clock_(clock ? std::move(clock) : SteadyClock(std::chrono::steady_clock::now)) {}

void ScanProgressReporter::report(std::string_view path, uint64_t place_count) {
  // Replaces the place's count instead of adding to it: with base_ at 100, reports of 5 and then 8
  // give 105 and 108.
  place_count_ = place_count;
  pending_path_.assign(path);
  pending_found_ = scan_detail::saturating_add(base_, place_count);
  has_pending_ = true;
  const auto now = clock_();
  if (!last_emit_ || now - *last_emit_ >= interval_) emit_pending(now);
}

void ScanProgressReporter::next_place() {
  base_ = scan_detail::saturating_add(base_, place_count_);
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
