// The command bodies, one function per command; the dispatcher's table in invoke.cpp
// names them in its order. At-once bodies run on the serial command thread, task
// bodies as coroutines on the runtime. Each decodes its records, then its arguments.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "commands/args.h"

// VM_TRY for coroutine bodies.
#define VM_CO_TRY(var, expr)                                               \
  auto VM_CONCAT(vm_co_try_, __LINE__) = (expr);                           \
  if (!VM_CONCAT(vm_co_try_, __LINE__).ok())                               \
    co_return ::vm::fail(std::move(VM_CONCAT(vm_co_try_, __LINE__)).error()); \
  var = std::move(VM_CONCAT(vm_co_try_, __LINE__)).value()

namespace vm::commands::handlers {

using Task = boost::asio::awaitable<Outcome>;

// System, server links and cast state.
Outcome app_version(CallInput& in);
Outcome exit_app(CallInput& in);
Outcome open_website(CallInput& in);
Task check_update(CallInput& in);
Outcome is_auto_launch_enabled(CallInput& in);
Outcome set_auto_launch(CallInput& in);
Outcome server_status(CallInput& in);
Outcome server_url(CallInput& in);
Outcome server_local_url(CallInput& in);
Outcome cast_state(CallInput& in);

// Library, places and settings.
Outcome add_place(CallInput& in);
Outcome remove_place(CallInput& in);
Outcome list_places(CallInput& in);
Task refresh_library(CallInput& in);
Outcome query_movies(CallInput& in);
Outcome query_movie(CallInput& in);
Outcome update_progress(CallInput& in);
Outcome playability(CallInput& in);
Outcome get_config(CallInput& in);
Outcome set_config(CallInput& in);

// Casting.
Task discover_devices(CallInput& in);
Outcome select_device(CallInput& in);
Task cast_play(CallInput& in);
Task cast_pause(CallInput& in);
Task cast_stop(CallInput& in);
Task cast_seek(CallInput& in);
Task cast_volume(CallInput& in);

}  // namespace vm::commands::handlers
