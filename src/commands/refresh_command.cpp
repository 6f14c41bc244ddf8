#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/handlers.h"
#include "global_state/sse_event.h"
#include "library/cover_backfill.h"
#include "library/scan.h"

namespace vm::commands::handlers {

namespace {

// The scan's result, or why the job on the blocking pool did not complete.
struct ScanJob {
  std::optional<Result<RefreshSummary>> scanned;
  std::string failure;
};

boost::asio::awaitable<ScanJob> scan_on_pool(boost::asio::any_io_executor pool, AppHandlePtr app, DbHandle db) {
  ScanJob job;
  try {
    // The awaiting task is suspended, not blocked: no runtime thread waits for the walk.
    // (optional: the awaited value must be default-constructible). The awaitable is
    // made before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
    auto scan = boost::asio::co_spawn(
        pool,
        [app, db]() -> boost::asio::awaitable<std::optional<Result<RefreshSummary>>> {
          co_return scan_library(db, *app);
        },
        boost::asio::use_awaitable);
    job.scanned = co_await std::move(scan);
  } catch (const std::exception& e) {
    job.failure = e.what();
  } catch (...) {
    job.failure = "unknown failure";
  }
  co_return job;
}

bool wake_cover_worker(const CommandContext& ctx, const AppHandlePtr& app) {
  if (ctx.wake_cover_worker) return ctx.wake_cover_worker(app);
  return start_cover_backfill().send(app);
}

}  // namespace

Task refresh_library(CallInput& in) {
  VM_CO_TRY(AppHandlePtr app, in.app());
  VM_CO_TRY(DbHandle db, in.db());
  VM_CO_TRY(SseBus bus, in.bus());

  auto scan = scan_on_pool(in.context().blocking, app, db);
  ScanJob job = co_await std::move(scan);
  if (!job.scanned) co_return fail(Rejection::text("refresh task failed: " + job.failure));
  if (!job.scanned->ok()) co_return fail(Rejection::text(job.scanned->error().outer()));
  const RefreshSummary& summary = job.scanned->value();

  // The page sees: scan progress, library:refresh, the event-stream message, the answer.
  if (auto emitted = emit_library_refresh(*app, summary); !emitted)
    co_return fail(Rejection::text(emitted.error().outer()));
  sse_publish(bus, SseRefresh{summary});
  if (!wake_cover_worker(in.context(), app)) std::fputs("cover backfill scheduler is unavailable\n", stderr);
  co_return refresh_summary_json(summary);
}

}  // namespace vm::commands::handlers
