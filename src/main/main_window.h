// The main window `Main`, and how a second start or a velmarin:// link brings it forward.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/shell.h"

namespace vm {

using shell::kMainWindowLabel;
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

shell::WindowOptions main_window_options();

// Shows, restores and focuses the main window, creating it first when it is absent; may
// be called from any thread. Fails with the shell's error of the step that failed.
Status show_main_window(shell::Shell& app);

// The first argument that begins with "velmarin://" (byte for byte, case-sensitive).
std::optional<std::string> first_deep_link(const std::vector<std::string>& args);

// The single-instance callback: surfaces the window and passes the first link on as the
// event "deep-link://new-url" with a one-text array.
void on_second_instance(shell::Shell& app, const std::vector<std::string>& args, const std::string& cwd);

// Whether a deep-link payload is a JSON array of absolute-URL texts (empty allowed).
bool valid_deep_link_payload(std::string_view payload);
// The listener of "deep-link://new-url": surfaces the window for a valid payload.
void on_deep_link_url(shell::Shell& app, std::string_view payload);

}  // namespace vm
