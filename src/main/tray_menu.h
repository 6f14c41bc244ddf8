// The tray's menu: the server status line, the version, a separator, "Open Velmarin"
// and "Quit".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "global_state/lan_address.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace vm {

// "Server running · {address}" or "Server stopped".
std::string tray_status_text(const std::optional<SocketAddrV4>& address);
// The five entries in order, with their texts and enabled states.
std::vector<shell::TrayEntry> tray_entries(const std::optional<SocketAddrV4>& address, const std::string& version);

// Builds the icon and menu; fails with "error when loading default tray icon" when the
// application has no window icon.
Status build_tray(shell::Shell& app, const ServerControl& control);

void on_tray_menu_event(shell::Shell& app, const std::string& id);

}  // namespace vm
