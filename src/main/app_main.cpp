#include "main/app_main.h"

#include <unistd.h>

#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "cast/poller.h"
#include "castv2/tls_stream.h"
#include "commands/invoke.h"
#include "core/random.h"
#include "library/catalog.h"
#include "library/cover_backfill.h"
#include "main/main_window.h"
#include "core/private_dir.h"
#include "main/startup.h"
#include "main/tray_menu.h"
#include "main/update_dialogs.h"
#include "media/hls_sessions.h"
#include "server/http/server.h"
#include "server/lan_server.h"
#include "server/media_files.h"
#include "server/routes_cast.h"
#include "server/routes_library.h"
#include "shell/autostart.h"
#include "shell/message_dialog.h"
#include "shell/tray.h"

namespace vm {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// A start that ends at the catalog would otherwise end without a word where the user
// looks: the window. The dialog names the file, so that it can be moved aside.
void show_catalog_failure(const std::string& chain, const std::string& catalog_path) {
  if (!gdk_display_get_default()) return;  // no display: standard error only
  shell::MessageDialog dialog{
      .title = "Velmarin cannot start",
      .message = "Velmarin cannot open its library and will close.\n\n" + chain + "\n\nLibrary file: " +
                 catalog_path + "\n\nThe file is left as it is.",
      .kind = shell::MessageDialog::Kind::Error,
  };
  bool answered = false;
  shell::present_message(dialog, nullptr, [&answered](bool) {
    answered = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
  if (!answered) gtk_main();
}

Result<std::string> app_data_dir_of(shell::Shell& app) {
  std::string dir = app.app_data_dir();
  if (dir.empty()) return fail(Error("no data directory for this user").context("resolve app_data_dir"));
  return dir;
}

constexpr auto kExitReleaseLimit = std::chrono::seconds(2);

// Closes the catalog file once no one holds the catalog, polling up to `limit`: a holder
// may be stuck for good. A late caller then finds an empty catalog in memory and fails
// on it, rather than use a closed connection.
void close_catalog_for_exit(Database& db, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto close = [](db::Connection& c) {
    Result<db::Connection> empty = db::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (empty.ok()) c = std::move(empty).value();
  };
  while (!try_with_catalog(db, close)) {
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

AppServices& app_services() {
  static AppServices* s = new AppServices;
  return *s;
}

Status start_lan_server(shell::Shell& app, AppServices& services) {
  AppState& st = *services.state;
  if (st.control->is_running()) return {};
  VM_TRY(std::string data_dir, app_data_dir_of(app));
  std::filesystem::path cover_dir = std::filesystem::path(data_dir) / kCoverDirName;
  std::error_code ec;
  std::filesystem::create_directories(cover_dir, ec);
  if (ec) return fail(Error(cover_dir.string() + ": " + ec.message()).context("create cover dir"));

  Result<LanListener> listener = bind_lan_listener(6600, 6609);
  if (!listener.ok()) {
    std::fprintf(stderr, "LAN server not started: %s\n", listener.error().outer().c_str());
    return {};
  }
  LanCapabilities caps;
  const std::pair<std::string*, const char*> wanted[] = {
      {&caps.control_capability, "generate control capability"},
      {&caps.media_capability, "generate media capability"},
      {&caps.desktop_sse_capability, "generate desktop SSE capability"},
  };
  for (const auto& [slot, context] : wanted) {
    Result<std::string> c = generate_capability();
    if (!c.ok()) {
      ::close(listener->fd);
      return fail(std::move(c).error().context(context).context("generate LAN capabilities"));
    }
    *slot = std::move(c).value();
  }
  uint64_t generation = st.control->set_running(caps, listener->port);
  ShutdownSignal signal = make_shutdown_signal();
  st.control->store_shutdown(signal.sender);
  LanServerState server_state{st.db, st.bus, cover_dir, st.hub, st.control, caps,
                               std::make_shared<MediaRootCache>()};
  LanRouterOptions routes;
  add_content_routes(routes, server_state);
  add_cast_routes(routes, server_state);
  http::RouterHandle router = build_lan_router(server_state, std::move(routes));
  boost::asio::co_spawn(services.runtime.runtime,
                        run_lan_server(listener->fd, std::move(router), std::move(signal.receiver), st.control,
                                       generation),
                        boost::asio::detached);
  return {};
}

// Every page hears when the LAN address changes, so that a phone link on show is read anew.
void watch_lan_address(shell::Shell& app, AppServices& services) {
  shell::Shell* handle = &app;
  auto watch = LanAddressWatch::start(
      [handle](const Ipv4& ip) { handle->emit(kLanAddressEvent, lan_address_payload(ip)); });
  if (!watch) {
    std::fprintf(stderr, "LAN address changes not followed: %s\n", watch.error().outer().c_str());
    return;
  }
  services.lan_watch = std::move(watch).value();
}

void spawn_update_check(shell::Shell& app, AppServices& services) {
  boost::asio::co_spawn(services.runtime.runtime, updater::updater_task(make_updater(app)), boost::asio::detached);
}

Status setup_app(shell::Shell& app) {
  AppServices& services = app_services();
  Status scheme = app.register_deep_link_schemes();
  if (!scheme.ok()) std::fprintf(stderr, "velmarin:// scheme registration skipped: %s\n", scheme.error().outer().c_str());
  // An upgrade replaces the program file: a login entry naming a path that is gone would
  // start nothing at the next login, so it is written again for this program.
  if (shell::autostart_needs_rewrite(app.autostart_name())) {
    Status renewed = app.set_autostart(true);
    if (!renewed.ok()) std::fprintf(stderr, "start at login not renewed: %s\n", renewed.error().outer().c_str());
  }
  shell::Shell* handle = &app;
  app.listen(kDeepLinkEvent, [handle](const std::string& payload) { on_deep_link_url(*handle, payload); });

  VM_TRY(std::string data_dir, app_data_dir_of(app));
  VM_CHECK(ensure_private_dir(data_dir, {.create_parents = true, .accept_link_to_own_dir = true})
               .context("create app_data_dir"));
  std::string catalog_path = (std::filesystem::path(data_dir) / kCatalogFileName).string();
  Result<db::Connection> conn = open_catalog(catalog_path);
  if (!conn.ok()) {
    // The shell prints only the outermost text: it carries SQLite's reason and the path.
    const std::string chain = std::move(conn).error().context(catalog_path).context("open library db").chain();
    show_catalog_failure(chain, catalog_path);
    return fail(Error(chain));
  }

  AppState st{std::make_shared<Database>(std::move(conn).value()), SseBus(SseBus::kCapacity),
              std::make_shared<ServerControl>(), std::make_shared<CastHub>()};
  services.state = st;
  commands::CommandContext ctx;
  ctx.shell = std::make_shared<ShellDesktop>(app);
  AppHandlePtr app_handle = std::make_shared<ShellAppHandle>(app, st.db, st.bus);
  ctx.app = app_handle;
  ctx.db = st.db;
  ctx.bus = st.bus;
  ctx.control = st.control;
  ctx.hub = st.hub;
  ctx.updater = make_updater(app);
  ctx.runtime = services.runtime.runtime;
  ctx.blocking = services.runtime.blocking;
  // Leaked with the services: the command thread serves until the process ends.
  services.sink->attach(std::shared_ptr<commands::Dispatcher>(new commands::Dispatcher(std::move(ctx)),
                                                               [](commands::Dispatcher*) {}));

  remove_stale_hls_root();
  VM_CHECK(start_lan_server(app, services).context("start LAN server"));
  boost::asio::co_spawn(services.runtime.runtime, run_cast_poller(st.hub, st.bus, st.db), boost::asio::detached);

  std::string no_tray = shell::tray_library_unavailable();
  if (no_tray.empty()) {
    VM_CHECK(build_tray(app, *st.control));
    services.tray_shown = true;
  } else {
    // Without the library the window alone keeps the application usable: closing it
    // then ends the application rather than hiding it where nothing brings it back.
    std::fprintf(stderr, "tray icon not available: %s\n", no_tray.c_str());
  }
  spawn_update_check(app, services);
  VM_CHECK(show_main_window(app));
  watch_lan_address(app, services);
  // Off the window's thread: the catalog read takes a moment at a large library.
  try {
    std::thread([app_handle] { (void)wake_cover_backfill_if_pending(app_handle); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cover backfill not resumed: %s\n", e.what());
  }
  return {};
}

void on_run_event(shell::Shell& app, shell::RunEvent& event) {
  using Kind = shell::RunEvent::Kind;
  if (event.kind == Kind::CloseRequested) {
    if (event.window != kMainWindowLabel || !app_services().tray_shown) return;
    event.prevented = true;
    if (app.has_window(event.window)) (void)app.hide_window(event.window);
    return;
  }
  if (event.kind != Kind::Exit) return;
  stop_all_hls_sessions();
  (void)remove_hls_root(hls_root_dir());
  shell::remove_tray_files();
  AppServices& services = app_services();
  if (!services.state) return;
  if (std::shared_ptr<ShutdownSender> stop = services.state->control->take_shutdown()) stop->fire();
  services.state->control->clear();
  // A thread in a call on a share that stopped answering cannot be ended, and keeps the
  // whole process, with its descriptors, past its exit: what a new start needs (the port,
  // the catalog) is let go here. Each wait is bounded, since a stuck thread may hold it.
  (void)http::close_sockets_now(kExitReleaseLimit);
  if (services.state->db) close_catalog_for_exit(*services.state->db, kExitReleaseLimit);
}

void app_main(std::vector<std::string> args) {
  std::optional<shell::Context> context;
  std::string context_error;
  Status thread = run_on_thread_with_stack(kContextStackSize, [&] {
    Result<shell::Context> c = shell::generated_context(shell_page_assets());
    if (c.ok()) context.emplace(std::move(c).value());
    else context_error = c.error().chain();
  });
  if (!thread.ok()) fatal(thread.error().outer());
  if (!context) fatal("failed to create the generated context: " + context_error);
  castv2::install_default_crypto_provider();
  AppServices& services = app_services();

  shell::Builder builder;
  builder.plugin(shell::plugins::single_instance(
                     [](shell::Shell& app, std::vector<std::string> a, std::string cwd) { on_second_instance(app, a, cwd); }))
      .plugin(shell::plugins::deep_link())
      .plugin(shell::plugins::autostart({}, std::nullopt))
      .plugin(shell::plugins::dialog())
      .plugin(shell::plugins::opener())
      .plugin(shell::plugins::updater());
  builder.invoke_handler(services.sink);
  builder.setup(setup_app);
  Result<std::unique_ptr<shell::Shell>> app = builder.build(std::move(*context), std::move(args));
  if (!app.ok()) fatal("error while building the application: " + app.error().chain());
  // After build: a second start has handed over and ended there, before any thread.
  http::raise_descriptor_limit();
  services.runtime = start_app_runtime();
  // The shell lives until the process ends inside run().
  shell::Shell* running = app->release();
  running->run(on_run_event);
}

}  // namespace vm
