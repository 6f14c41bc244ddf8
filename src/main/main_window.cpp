/*
 * Creates the main window or brings the existing one forward, for start-up, a second start and a
 * deep link alike. A second start's link is not handled directly: it is emitted as a JSON array
 * under kDeepLinkEvent, whose listener validates it and surfaces the window.
 */
#include "main/main_window.h"

#include <boost/url/parse.hpp>

#include <cstdio>

#include "core/json_read.h"
#include "core/json_writer.h"

namespace vm {

shell::WindowOptions main_window_options() {
  shell::WindowOptions o;
  o.label = kMainWindowLabel;
  o.page = "index.html";
  o.title = "Velmarin";
  o.width = 1280;
  o.height = 800;
  o.min_width = 960;
  o.min_height = 600;
  o.resizable = true;
  // The dark theme's page colour (oklch(16.5% .014 275)): the window is never white while
  // the page loads.
  o.background = "#0c0e14";
  return o;
}

Status show_main_window(shell::Shell& app) {
  if (app.has_window(kMainWindowLabel)) {
    // A window hidden on close may also be minimized, so both states are undone before focus is
    // asked for.
    VM_CHECK(app.show_window(kMainWindowLabel));
    VM_CHECK(app.unminimize_window(kMainWindowLabel));
    return app.focus_window(kMainWindowLabel);
  }
  VM_CHECK(app.create_window(main_window_options()));
  return app.focus_window(kMainWindowLabel);
}

std::optional<std::string> first_deep_link(const std::vector<std::string>& args) {
  constexpr std::string_view kPrefix = "velmarin://";
  // compare clips to the argument's length, so a short one such as "velmarin:" is unequal rather
  // than out of range.
  for (const std::string& a : args)
    if (a.compare(0, kPrefix.size(), kPrefix) == 0) return a;
  return std::nullopt;
}

void on_second_instance(shell::Shell& app, const std::vector<std::string>& args, const std::string&) {
  (void)show_main_window(app);
  std::optional<std::string> link = first_deep_link(args);
  if (!link) return;
  json::Writer w;
  w.begin_array().value(*link).end_array();
  app.emit(kDeepLinkEvent, w.str());
}

bool valid_deep_link_payload(std::string_view payload) {
  Result<json::Value> v = json::parse(payload);
  if (!v.ok() || !v->is_array()) return false;
  for (const json::Value& e : *v) {
    if (!e.is_string()) return false;
    if (!boost::urls::parse_uri(e.get<std::string>())) return false;
  }
  return true;
}

void on_deep_link_url(shell::Shell& app, std::string_view payload) {
  if (!valid_deep_link_payload(payload)) return;
  Status s = show_main_window(app);
  if (!s.ok()) std::fprintf(stderr, "failed to surface main window for deep link: %s\n", s.error().outer().c_str());
}

}  // namespace vm
