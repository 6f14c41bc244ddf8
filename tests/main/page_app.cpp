/*
 * Builds the shell with its plugins, command sink and setup hook on first use, then answers
 * questions about the main window by running scripts in its page. A script's answer comes back
 * through a callback, so callers wait by pumping the loop instead of blocking. One app serves the
 * whole process, so page state left by one test is still there for the next.
 */
#include "page_app.h"

#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "gui_session.h"
#include "main/app_main.h"
#include "main/main_window.h"

namespace vm::test {

shell::Shell* started_app() {
  // The initialiser runs once, so a failed start stays null for later callers and is not tried
  // again.
  static shell::Shell* app = [] () -> shell::Shell* {
    AppServices& services = app_services();
    services.runtime = start_app_runtime();
    shell::Builder b;
    b.plugin(shell::plugins::deep_link()).plugin(shell::plugins::dialog()).plugin(shell::plugins::opener());
    b.invoke_handler(services.sink);
    b.setup(setup_app);
    Result<shell::Context> ctx = shell::generated_context(shell_page_assets());
    if (!ctx.ok()) return nullptr;
    Result<std::unique_ptr<shell::Shell>> s = b.build(std::move(ctx).value(), {"velmarin"});
    if (!s.ok()) {
      ADD_FAILURE() << s.error().chain();
      return nullptr;
    }
    shell::Shell* a = s->release();
    Status st = a->start(on_run_event);
    if (!st.ok()) {
      ADD_FAILURE() << st.error().chain();
      return nullptr;
    }
    return a;
  }();
  return app;
}

Result<std::string> page_js(shell::Shell& app, const std::string& body) {
  std::optional<std::pair<bool, std::string>> out;
  app.evaluate_script(kMainWindowLabel, body, [&](bool ok, std::string j) { out.emplace(ok, std::move(j)); });
  if (!pump_until([&] { return out.has_value(); }, std::chrono::seconds(60))) return fail("script timed out");
  if (!out->first) return fail(out->second);
  return out->second;
}

std::string wait_page_js(shell::Shell& app, const std::string& body, const std::string& want,
                         std::chrono::seconds limit) {
  // Keeps the last answer or error text, so a failed comparison shows what the page said.
  std::string last;
  pump_until([&] {
    Result<std::string> r = page_js(app, body);
    last = r.ok() ? *r : "error: " + r.error().outer();
    return last == want;
  }, limit);
  return last;
}

}  // namespace vm::test
