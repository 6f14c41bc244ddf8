// The command authority: which shell and plugin commands ("plugin:{plugin}|{command}")
// a page may call. Built once from the manifests with the main window's one capability
// and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"
#include "shell/permissions.h"

namespace vm::shell {

enum class PageOrigin { Local, Remote };

struct CommandGrant {
  PageOrigin origin = PageOrigin::Local;
  std::vector<std::string> window_patterns;   // shell-style globs on window labels
  std::vector<std::string> webview_patterns;  // empty: any webview of a matching window
  std::optional<uint64_t> scope_key;
};

using GrantTable = std::map<std::string, std::vector<CommandGrant>>;

struct IpcAuthority {
  Manifests manifests;
  GrantTable granted_commands;
  GrantTable refused_commands;
  std::map<uint64_t, json::Value> command_scopes;
  std::map<std::string, json::Value> global_scopes;

  // Succeeds when a grant of `key` covers the caller and no refusal does. The refusal
  // reads "{key} not allowed on window `{window}`" (the page sees it as the rejection).
  Status check(std::string_view key, std::string_view window, std::string_view webview,
               PageOrigin origin) const;
};

// The main window's capability: the `core` default set, the `deep-link` default set and
// `dialog:allow-open`, for local pages of the window `Main`.
IpcAuthority build_authority(Manifests manifests);

// Glob match of a window or webview label ('*', '?', '[...]' as in the shell).
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace vm::shell
