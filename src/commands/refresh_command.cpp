/*
 * Scans the library on the blocking executor and, once that succeeds, passes the summary on: to
 * the window, to the event stream and finally as the command's answer. A failed scan or window
 * event rejects the command and skips the steps after it. The cover worker is woken just before
 * the answer, and failing to reach it is only logged.
 */
#include <cstdio>
#include <string_view>

#include "commands/handlers.h"
#include "global_state/blocking_pool.h"
#include "global_state/sse_event.h"
#include "library/cover_backfill.h"
#include "library/scan.h"

namespace vm::commands::handlers {

namespace {

bool wake_cover_worker(const CommandContext& ctx, const AppHandlePtr& app) {
  if (ctx.wake_cover_worker) return ctx.wake_cover_worker(app);
  return start_cover_backfill().send(app);
}

}  // namespace

Task refresh_library(CallInput& in) {
  // All three records are fetched before the scan starts, so a missing one rejects at once and not
  // after a long walk.
  VM_CO_TRY(AppHandlePtr app, in.app());
  VM_CO_TRY(DbHandle db, in.db());
  VM_CO_TRY(SseBus bus, in.bus());

  // The awaiting task is suspended, not blocked: no runtime thread waits for the walk.
  auto scan = [app, db] { return scan_library(db, *app); };
  auto failed = [](std::string_view what) { return fail("refresh task failed: " + std::string(what)); };
  // The scan closure owns copies of both handles, so they stay valid on the other thread however
  // long it runs.
  auto scanning = run_blocking_or(in.context().blocking, std::move(scan), failed, "unknown failure");
  Result<RefreshSummary> scanned = co_await std::move(scanning);
  if (!scanned.ok()) co_return fail(Rejection::text(scanned.error().outer()));
  const RefreshSummary& summary = scanned.value();

  // The page sees: scan progress, library:refresh, the event-stream message, the answer.
  if (auto emitted = emit_library_refresh(*app, summary); !emitted)
    co_return fail(Rejection::text(emitted.error().outer()));
  sse_publish(bus, SseRefresh{summary});
  if (!wake_cover_worker(in.context(), app)) std::fputs("cover backfill scheduler is unavailable\n", stderr);
  co_return refresh_summary_json(summary);
}

}  // namespace vm::commands::handlers
