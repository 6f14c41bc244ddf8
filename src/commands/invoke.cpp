/*
 * Routes a named call to its command body through a compile-time table in which the kind of
 * function decides the path: a plain function is posted to the serial thread, a coroutine is
 * spawned on the runtime executor. On both paths the job itself builds the CallInput, runs the
 * body and settles the call's reply from the Outcome, and an exception becomes a rejection too.
 * Each job holds its own shared reference to the context, so a spawned task can outlive the
 * dispatcher.
 */
#include "commands/invoke.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/args.h"
#include "commands/handlers.h"
#include "commands/serial_thread.h"

namespace vm::commands {

namespace {

using AtOnce = Outcome (*)(CallInput&);
using TaskBody = handlers::Task (*)(CallInput&);

// Exactly one body, of one kind: a row without a body, with two, or with a null one
// does not compile (nullptr would fit either kind).
struct Entry {
  // The handler's return type selects the overload, and with it the variant alternative that
  // invoke_handler tests later, so a table row needs no marker for its kind.
  constexpr Entry(std::string_view n, AtOnce b) : name(n), body(b) {}
  constexpr Entry(std::string_view n, TaskBody b) : name(n), body(b) {}
  std::string_view name;
  std::variant<AtOnce, TaskBody> body;
};

// Sized by its rows: a hand-written count could leave an entry with an empty name.
constexpr auto kTable = std::to_array<Entry>({
    {"app_version", handlers::app_version},
    {"exit_app", handlers::exit_app},
    {"open_website", handlers::open_website},
    {"check_update", handlers::check_update},
    {"is_auto_launch_enabled", handlers::is_auto_launch_enabled},
    {"set_auto_launch", handlers::set_auto_launch},
    {"add_place", handlers::add_place},
    {"remove_place", handlers::remove_place},
    {"list_places", handlers::list_places},
    {"refresh_library", handlers::refresh_library},
    {"query_movies", handlers::query_movies},
    {"query_movie", handlers::query_movie},
    {"update_progress", handlers::update_progress},
    {"playability", handlers::playability},
    {"get_config", handlers::get_config},
    {"set_config", handlers::set_config},
    {"server_status", handlers::server_status},
    {"server_url", handlers::server_url},
    {"server_local_url", handlers::server_local_url},
    {"discover_devices", handlers::discover_devices},
    {"cast_state", handlers::cast_state},
    {"select_device", handlers::select_device},
    {"cast_play", handlers::cast_play},
    {"cast_pause", handlers::cast_pause},
    {"cast_stop", handlers::cast_stop},
    {"cast_seek", handlers::cast_seek},
    {"cast_volume", handlers::cast_volume},
});
// An empty name in the table would match a call whose own name is empty.
static_assert(std::ranges::none_of(kTable, [](const Entry& e) { return e.name.empty(); }));

// names() hands out a span over this array, so it must have static storage. Filling it from kTable
// keeps the two in the same order.
constexpr auto kNames = [] {
  std::array<std::string_view, kTable.size()> names{};
  for (size_t i = 0; i < kTable.size(); ++i) names[i] = kTable[i].name;
  return names;
}();

// The error already carries JSON text and goes to reject as it is; plain text, as in fail_call,
// goes through reject_text instead.
void deliver(const Reply& reply, Outcome&& outcome) {
  if (outcome.ok())
    reply.resolve(std::move(outcome).value());
  else
    reply.reject(std::move(outcome).error().json);
}

// What a body threw that is no std::exception is told as this.
constexpr const char* kUnknownFailure = "unknown exception";

// A body that threw: logged, and its call answered.
void fail_call(const Call& call, const char* what) {
  // One text serves the log and the caller, for example "command get_config failed: unknown
  // exception".
  std::string text = "command " + call.name + " failed: " + what;
  std::fprintf(stderr, "%s\n", text.c_str());
  call.reply.reject_text(text);
}

}  // namespace

Dispatcher::Dispatcher(CommandContext ctx)
    : ctx_(std::make_shared<const CommandContext>(std::move(ctx))), serial_(std::make_unique<SerialThread>()) {}

// Defined here because the header only declares SerialThread, and unique_ptr needs the complete
// type to delete it. Members die in reverse order, so the command thread is joined before this
// object's reference to the context goes.
Dispatcher::~Dispatcher() = default;

std::span<const std::string_view> Dispatcher::names() { return kNames; }

bool Dispatcher::invoke_handler(Call call) {
  const Entry* entry = nullptr;
  for (const auto& e : kTable) {
    if (e.name == call.name) {
      entry = &e;
      break;
    }
  }
  if (!entry) return false;

  if (const AtOnce* at_once = std::get_if<AtOnce>(&entry->body)) {
    // The closure owns everything the job needs: a context reference, the call and the function
    // pointer. Nothing refers back to the dispatcher or to this stack frame, which is gone when
    // the job runs.
    serial_->post([ctx = ctx_, call = std::move(call), body = *at_once]() {
      try {
        CallInput in(*ctx, call.name, call.payload);
        deliver(call.reply, body(in));
      } catch (const std::exception& e) {
        fail_call(call, e.what());
      } catch (...) {
        fail_call(call, kUnknownFailure);
      }
    });
    return true;
  }

  // An empty executor tests false. The call is rejected here, yet the result is true because the
  // name was known; with false, invoke would answer a second time with the not-found text.
  if (!ctx_->runtime) {
    call.reply.reject_text("command " + call.name + " needs the runtime, which is not running");
    return true;
  }
  auto run = [ctx = ctx_, call = std::move(call), body = std::get<TaskBody>(entry->body)]() -> boost::asio::awaitable<void> {
    try {
      CallInput in(*ctx, call.name, call.payload);
      // The body takes `in` by reference and may suspend; `in` lives in this coroutine's frame,
      // which stays until the body has finished.
      Outcome outcome = co_await body(in);
      deliver(call.reply, std::move(outcome));
    } catch (const std::exception& e) {
      fail_call(call, e.what());
    } catch (...) {
      fail_call(call, kUnknownFailure);
    }
  };
  // The closure itself is passed, not the result of calling it: co_spawn keeps the function object
  // alive while the coroutine uses its captures. `detached` ignores the completion, so the
  // coroutine has to answer the call on its own.
  boost::asio::co_spawn(ctx_->runtime, std::move(run), boost::asio::detached);
  return true;
}

void Dispatcher::invoke(Call call) {
  // Copied before the move, because the call is gone by the time an unknown name has to be
  // rejected.
  Reply reply = call.reply;
  std::string name = call.name;
  if (!invoke_handler(std::move(call))) reply.reject_text(not_found_text(name));
}

}  // namespace vm::commands
