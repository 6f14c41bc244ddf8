/*
 * Fills the tray's options from the application context and the LAN address, and routes a chosen
 * entry back by its id. The ids in tray_entries are the strings on_tray_menu_event compares and
 * click_entry names, so they must change together.
 */
#include "main/tray_menu.h"

#include "main/main_window.h"

namespace vm {

std::string tray_status_text(const std::optional<SocketAddrV4>& address) {
  return address ? "Server running \u00b7 " + address->text() : "Server stopped";
}

std::vector<shell::TrayEntry> tray_entries(const std::optional<SocketAddrV4>& address, const std::string& version) {
  return {
      {"Status", tray_status_text(address), false, false},
      {"AppVersion", "Velmarin " + version, false, false},
      {"", "", false, true},
      {"OpenVelmarin", "Open Velmarin", true, false},
      {"Quit", "Quit", true, false},
  };
}

// An id other than these two, such as that of a status line, does nothing.
void on_tray_menu_event(shell::Shell& app, const std::string& id) {
  if (id == "OpenVelmarin") (void)show_main_window(app);
  else if (id == "Quit") app.request_exit(0);
}

Status build_tray(shell::Shell& app, const ServerControl& control) {
  shell::TrayOptions o;
  o.id = "main";
  o.icon = app.context().default_window_icon;
  o.tooltip = app.context().config.product_name;
  o.entries = tray_entries(lan_address(control), app.context().package.version.text());
  // The callback keeps this bare pointer, so the shell must outlive the tray's menu.
  shell::Shell* handle = &app;
  o.on_menu = [handle](const std::string& id) { on_tray_menu_event(*handle, id); };
  o.click_entry = "OpenVelmarin";
  return shell::build_tray_icon(app, std::move(o));
}

}  // namespace vm
