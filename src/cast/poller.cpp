/*
 * Runs the endless loop that keeps the cast session in step with its renderer. Each round sleeps
 * until a timeout or a wake from the hub, picks the target from the session, polls it under a
 * deadline and hands the answer to the hub. What the hub reports back decides whether a resume
 * point is saved and a change published. The ticket taken before the poll carries the session's
 * generation, so an answer that arrives after the session has moved on can be recognised.
 */
#include "cast/poller.h"

#include <atomic>
#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cast/hub.h"
#include "cast/session_records.h"
#include "global_state/blocking_pool.h"

namespace vm {

namespace asio = boost::asio;
using PollResult = Result<PlaybackStatus, CastError>;

namespace {

// Optional: channels and spawned tasks need default-constructible values.
using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<PollResult>)>;

// Runs the poll on its own and waits for it at most `deadline`. A poll that outlives
// the deadline runs on to its end, told it was abandoned; its result goes into a
// channel nobody reads.
asio::awaitable<PollResult> poll_with_deadline(const DevicePoll& poll, CastDevice device,
                                               std::chrono::milliseconds deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Room for one result lets try_send store it even when nobody is receiving, so a late poll
  // finishes without blocking.
  auto channel = std::make_shared<ResultChannel>(ex, 1);
  auto given_up = std::make_shared<std::atomic<bool>>(false);
  // Everything is captured by value because the poll may still run after this coroutine has
  // returned and its `poll` reference is gone.
  auto body = [poll, device = std::move(device), given_up]() -> asio::awaitable<std::optional<PollResult>> {
    auto op = poll(device, [given_up] { return given_up->load(); });
    co_return co_await std::move(op);
  };
  asio::co_spawn(ex, std::move(body), [channel](std::exception_ptr e, std::optional<PollResult> polled) {
    // This failure stands when the task yields neither a value nor an exception; an exception
    // overrides both.
    PollResult r = fail(CastError::protocol("position poll: task did not complete"));
    if (polled) r = std::move(*polled);
    if (e) r = fail(CastError::protocol("position poll: " + exception_text(e, "poll task did not complete")));
    channel->try_send(boost::system::error_code{}, std::optional<PollResult>(std::move(r)));
  });
  asio::steady_timer timer(ex, deadline);
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec_recv, ec_timer;
  auto received = channel->async_receive(asio::redirect_error(asio::use_awaitable, ec_recv));
  auto waited = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec_timer));
  // The first to finish cancels the other. redirect_error turns that cancellation into an error
  // code instead of an exception. Index 0 is the channel, index 1 the timer.
  auto first = co_await (std::move(received) || std::move(waited));
  if (first.index() == 0 && !ec_recv) {
    std::optional<PollResult> polled = std::get<0>(std::move(first));
    if (polled) co_return std::move(*polled);
  }
  // The spawned poll is not cancelled; it can only notice this flag through the callback it was
  // given.
  given_up->store(true);
  co_return fail(CastError::protocol("position poll timed out"));
}

// Both fields are set or both are empty, so the loop tests only the ticket before it uses the
// device.
struct Cycle {
  std::optional<PollTicket> ticket;
  std::optional<CastDevice> device;
};

// Steps 1 and 2: what to poll, if anything.
Cycle poll_target(const CastHub& hub) {
  Cycle c;
  const CastHub::SessionView view = hub.session_view();
  // A paused session that still has a movie is polled too; without a device there is nothing to
  // ask.
  if (!(view.state.playing || view.state.movie_id) || !view.state.device_id) return c;
  auto device = hub.find_device(*view.state.device_id);
  if (!device) return c;
  c.ticket = PollTicket{device->id, device->protocol, view.generation};
  c.device = std::move(*device);
  return c;
}

}  // namespace

asio::awaitable<void> run_cast_poller(std::shared_ptr<CastHub> hub, SseBus bus, DbHandle db, PollerOptions options) {
  const DevicePoll poll = options.poll ? options.poll : DevicePoll(poll_device);
  uint32_t failures = 0;
  uint64_t controls_seen = hub->answered_controls();
  for (;;) {
    const std::chrono::milliseconds sleep =
        choose_poll_sleep(hub->snapshot(), failures, options.timings, hub->start_unconfirmed());
    auto wait = hub->wake().async_wait(sleep);
    (void)co_await std::move(wait);
    // The renderer answered a control since: it is reachable, whatever the polls said.
    if (const uint64_t controls = hub->answered_controls(); controls != controls_seen) {
      controls_seen = controls;
      failures = 0;
    }

    try {
      Cycle cycle = poll_target(*hub);
      if (options.on_wake) options.on_wake(cycle.ticket.has_value());
      if (!cycle.ticket) {
        // With nothing to poll the count starts over, so a later session does not inherit the long
        // sleep of an earlier failing one.
        failures = 0;
        continue;
      }
      auto polled_op = poll_with_deadline(poll, *cycle.device, options.timings.poll_deadline);
      PollResult polled = co_await std::move(polled_op);
      if (!polled) {
        // A failed poll leaves the session as it is and only raises the count that
        // choose_poll_sleep gets in the next round.
        ++failures;
        std::fprintf(stderr, "cast position poll failed (%u): %s\n", failures, polled.error().text().c_str());
        continue;
      }
      failures = 0;
      CastState copy;
      // `copy` receives the session state that is published below, so the pages see the result of
      // this very poll.
      const PollApplied applied = hub->apply_poll(*cycle.ticket, *polled, copy, options.timings.load_start);
      if (applied.load_failed)
        std::fprintf(stderr, "%s could not play this title (%s)\n", cycle.device->name.c_str(),
                     applied.load_failed->c_str());
      if (applied.foreign)
        std::fprintf(stderr, "cast session on %s ended: it plays another sender's media\n", cycle.device->name.c_str());
      if (applied.resume) {
        // The database write runs on the blocking pool to keep this executor free. It is awaited,
        // so the resume point is handled before the change is published. The closure holds its own
        // copies of the handle and the values.
        auto save = [db, w = *applied.resume]() {
          save_cast_progress(db, w.movie_id, w.episode, w.position_secs);
        };
        auto save_op = run_blocking(std::move(save));
        co_await std::move(save_op);
      }
      // The renderer's answer stays in the log; the pages get only the plain text.
      if (applied.changed && applied.load_failed) publish_cast_load_failed(bus, copy, cycle.device->name);
      else if (applied.changed) publish_cast_state(bus, copy);
    } catch (const std::exception& e) {
      // The task must outlive any one failed cycle, whatever it threw.
      std::fprintf(stderr, "cast position poll failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "cast position poll failed: unknown exception\n");
    }
  }
}

}  // namespace vm
