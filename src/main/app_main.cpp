#include "main/app_main.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/json_writer.h"
#include "main/main_window.h"
#include "main/private_dir.h"
#include "main/startup.h"

namespace vm {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

void UnknownCommandSink::invoke(std::string name, std::string, Reply reply) {
  reply(false, json::quote("Command " + name + " not found"));
}

Status setup_app(shell::Shell& app) {
  Status scheme = app.register_deep_link_schemes();
  if (!scheme.ok()) std::fprintf(stderr, "velmarin:// scheme registration skipped: %s\n", scheme.error().outer().c_str());
  shell::Shell* handle = &app;
  app.listen(kDeepLinkEvent, [handle](const std::string& payload) { on_deep_link_url(*handle, payload); });
  std::string data_dir = app.app_data_dir();
  if (data_dir.empty()) return fail("resolve app_data_dir");
  VM_CHECK(ensure_private_dir(data_dir).context("create app_data_dir"));
  return show_main_window(app);
}

void on_run_event(shell::Shell&, shell::RunEvent&) {}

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

  shell::Builder builder;
  builder.plugin(shell::plugins::single_instance(
                     [](shell::Shell& app, std::vector<std::string> a, std::string cwd) { on_second_instance(app, a, cwd); }))
      .plugin(shell::plugins::deep_link())
      .plugin(shell::plugins::autostart({}, std::nullopt))
      .plugin(shell::plugins::dialog())
      .plugin(shell::plugins::opener())
      .plugin(shell::plugins::updater());
  builder.invoke_handler(std::make_shared<UnknownCommandSink>());
  builder.setup(setup_app);
  Result<std::unique_ptr<shell::Shell>> app = builder.build(std::move(*context), std::move(args));
  if (!app.ok()) fatal("error while building the application: " + app.error().chain());
  // The shell lives until the process ends inside run().
  shell::Shell* running = app->release();
  running->run(on_run_event);
}

}  // namespace vm
