#include "commands/invoke.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/args.h"
#include "commands/handlers.h"
#include "commands/serial_thread.h"

namespace vm::commands {

namespace {

using AtOnce = Outcome (*)(CallInput&);
using TaskBody = handlers::Task (*)(CallInput&);

struct Entry {
  std::string_view name;
  AtOnce at_once = nullptr;  // exactly one of the two is set
  TaskBody task = nullptr;
};

// Sized by its rows: a hand-written count could leave an entry with an empty name.
constexpr auto kTable = std::to_array<Entry>({
    {"app_version", handlers::app_version, nullptr},
    {"exit_app", handlers::exit_app, nullptr},
    {"open_website", handlers::open_website, nullptr},
    {"check_update", nullptr, handlers::check_update},
    {"is_auto_launch_enabled", handlers::is_auto_launch_enabled, nullptr},
    {"set_auto_launch", handlers::set_auto_launch, nullptr},
    {"add_place", handlers::add_place, nullptr},
    {"remove_place", handlers::remove_place, nullptr},
    {"list_places", handlers::list_places, nullptr},
    {"refresh_library", nullptr, handlers::refresh_library},
    {"query_movies", handlers::query_movies, nullptr},
    {"query_movie", handlers::query_movie, nullptr},
    {"update_progress", handlers::update_progress, nullptr},
    {"playability", handlers::playability, nullptr},
    {"get_config", handlers::get_config, nullptr},
    {"set_config", handlers::set_config, nullptr},
    {"server_status", handlers::server_status, nullptr},
    {"server_url", handlers::server_url, nullptr},
    {"server_local_url", handlers::server_local_url, nullptr},
    {"discover_devices", nullptr, handlers::discover_devices},
    {"cast_state", handlers::cast_state, nullptr},
    {"select_device", handlers::select_device, nullptr},
    {"cast_play", nullptr, handlers::cast_play},
    {"cast_pause", nullptr, handlers::cast_pause},
    {"cast_stop", nullptr, handlers::cast_stop},
    {"cast_seek", nullptr, handlers::cast_seek},
    {"cast_volume", nullptr, handlers::cast_volume},
});
static_assert(std::ranges::none_of(kTable, [](const Entry& e) { return e.name.empty(); }));

constexpr auto kNames = [] {
  std::array<std::string_view, kTable.size()> names{};
  for (size_t i = 0; i < kTable.size(); ++i) names[i] = kTable[i].name;
  return names;
}();

void deliver(const Reply& reply, Outcome&& outcome) {
  if (outcome.ok())
    reply.resolve(std::move(outcome).value());
  else
    reply.reject(std::move(outcome).error().json);
}

std::string failure_text(const Call& call, const char* what) {
  return "command " + call.name + " failed: " + what;
}

}  // namespace

Dispatcher::Dispatcher(CommandContext ctx)
    : ctx_(std::make_shared<const CommandContext>(std::move(ctx))), serial_(std::make_unique<SerialThread>()) {}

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

  if (entry->at_once) {
    serial_->post([ctx = ctx_, call = std::move(call), body = entry->at_once]() {
      try {
        CallInput in(*ctx, call.name, call.payload);
        deliver(call.reply, body(in));
      } catch (const std::exception& e) {
        call.reply.reject_text(failure_text(call, e.what()));
      }
    });
    return true;
  }

  if (!ctx_->runtime) {
    call.reply.reject_text("command " + call.name + " needs the runtime, which is not running");
    return true;
  }
  auto run = [ctx = ctx_, call = std::move(call), body = entry->task]() -> boost::asio::awaitable<void> {
    try {
      CallInput in(*ctx, call.name, call.payload);
      Outcome outcome = co_await body(in);
      deliver(call.reply, std::move(outcome));
    } catch (const std::exception& e) {
      call.reply.reject_text(failure_text(call, e.what()));
    }
  };
  boost::asio::co_spawn(ctx_->runtime, std::move(run), boost::asio::detached);
  return true;
}

void Dispatcher::invoke(Call call) {
  Reply reply = call.reply;
  std::string name = call.name;
  if (!invoke_handler(std::move(call))) reply.reject_text(not_found_text(name));
}

}  // namespace vm::commands
