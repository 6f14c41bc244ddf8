/*
 * Answers the commands about the application itself: shell facilities, the update check, the
 * server's links and the cast state. A body fetches just the one context record it uses, so a
 * missing record rejects only the commands that depend on it. The bodies that answer at once call
 * that record and write JSON directly; check_update is a coroutine and stays suspended while the
 * check and its dialogs are open.
 */
#include "commands/handlers.h"
#include "cast/hub.h"
#include "core/web_link.h"
#include "core/json_writer.h"
#include "features/updater/updater.h"
#include "global_state/lan_address.h"

namespace vm::commands::handlers {

namespace {

constexpr const char* kNull = "null";

std::string bool_json(bool b) { return b ? "true" : "false"; }

}  // namespace

Outcome app_version(CallInput& in) {
  VM_TRY(auto shell, in.shell());
  return json::quote(shell->version());
}

Outcome exit_app(CallInput& in) {
  VM_TRY(auto shell, in.shell());
  // The request returns at once, so this body still gets to hand back its answer.
  shell->request_exit(0);
  return std::string(kNull);
}

Outcome open_website(CallInput& in) {
  VM_TRY(auto shell, in.shell());
  VM_TRY(std::string url, in.text("url"));
  auto link = parse_web_link(url, LinkUse::Website);
  if (!link) return fail(Rejection::text(link.error().outer()));
  // The opener receives the link that parse_web_link returned, not the raw argument, so what was
  // checked is what gets opened.
  if (auto opened = shell->open_url(*link); !opened) return fail(Rejection::text(opened.error().outer()));
  return std::string(kNull);
}

Task check_update(CallInput& in) {
  VM_CO_TRY(auto u, in.updater());
  // Awaitables made before their co_await: g++ 12 destroys such temporaries twice.
  auto flow = updater::check_and_install_update(u);
  Result<bool> offered = co_await std::move(flow);
  // Rejects with the whole error chain, unlike the other commands here, which pass on the outer
  // message only.
  if (!offered.ok()) co_return fail(Rejection::text(offered.error().chain()));
  // True means an update was offered, and no further dialog follows. Otherwise the user is told
  // that the program is up to date, and false is answered only after that dialog has completed.
  if (*offered) co_return bool_json(true);
  updater::DialogMessage up_to_date{std::string(updater::kUpdateTitle), std::string(updater::kUpToDateText),
                                    updater::DialogMessage::Buttons::Ok};
  auto closing = updater::ask(u->dialogs, std::move(up_to_date));
  co_await std::move(closing);
  co_return bool_json(false);
}

Outcome is_auto_launch_enabled(CallInput& in) {
  VM_TRY(auto shell, in.shell());
  return bool_json(shell->auto_launch_enabled());
}

Outcome set_auto_launch(CallInput& in) {
  VM_TRY(auto shell, in.shell());
  VM_TRY(bool enabled, in.boolean("enabled"));
  Status done = enabled ? shell->enable_auto_launch() : shell->disable_auto_launch();
  if (!done) return fail(Rejection::text(done.error().outer()));
  return std::string(kNull);
}

// Reports whether a LAN address is available, not merely whether the server runs; server_local_url
// asks for the latter.
Outcome server_status(CallInput& in) {
  VM_TRY(auto control, in.control());
  return bool_json(lan_address(*control).has_value());
}

Outcome server_url(CallInput& in) {
  VM_TRY(auto control, in.control());
  auto info = lan_server_info(*control);
  if (!info) return std::string(kNull);
  // The capability sits behind the "#": browsers do not send the fragment with the request, so
  // only the page's own script can read it.
  return json::quote("http://" + info->first.text() + "/#access=" + info->second.control_capability);
}

Outcome server_local_url(CallInput& in) {
  VM_TRY(auto control, in.control());
  // The host is always loopback, so the LAN address lookup is not needed.
  auto running = control->running();
  // Null stands for a server that is not running; it is an answer, not a rejection.
  if (!running) return std::string(kNull);
  return json::quote("http://127.0.0.1:" + std::to_string(running->port) +
                     "/#desktop=" + running->capabilities.desktop_sse_capability);
}

Outcome cast_state(CallInput& in) {
  VM_TRY(auto hub, in.hub());
  return cast_state_json(hub->snapshot());
}

}  // namespace vm::commands::handlers
