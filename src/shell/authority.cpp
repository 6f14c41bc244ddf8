/*
 * Decides whether a page may call a command, refusing whatever no grant covers. build_authority
 * expands the main window's references into command keys and stores one grant under each; check
 * then looks a key up in the granted and the refused table and lets a refusal win. Both lookups
 * share one cover test on origin, window label and webview label.
 */
#include "shell/authority.h"

#include <fnmatch.h>

#include "shell/shell.h"

namespace vm::shell {
namespace {

constexpr const char* kMainWindowGrant[] = {"core:default", "deep-link:default", "dialog:allow-open"};

// Empty lists differ: without window patterns no window matches, without webview patterns any
// webview does.
bool grant_covers(const CommandGrant& g, std::string_view window, std::string_view webview,
                  PageOrigin origin) {
  if (g.origin != origin) return false;
  bool window_ok = false;
  for (const std::string& p : g.window_patterns) window_ok = window_ok || label_matches(p, window);
  bool webview_ok = g.webview_patterns.empty();
  for (const std::string& p : g.webview_patterns) webview_ok = webview_ok || label_matches(p, webview);
  return window_ok && webview_ok;
}

bool any_covers(const GrantTable& table, std::string_view key, std::string_view window,
                std::string_view webview, PageOrigin origin) {
  auto it = table.find(std::string(key));
  if (it == table.end()) return false;
  for (const CommandGrant& g : it->second)
    if (grant_covers(g, window, webview, origin)) return true;
  return false;
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  std::string p(pattern), l(label);
  // fnmatch stops at a NUL, so "Main" followed by a NUL and more text would pass for "Main".
  if (p.find('\0') != std::string::npos || l.find('\0') != std::string::npos) return false;
  return fnmatch(p.c_str(), l.c_str(), 0) == 0;
}

Status IpcAuthority::check(std::string_view key, std::string_view window, std::string_view webview,
                           PageOrigin origin) const {
  if (any_covers(granted_commands, key, window, webview, origin) &&
      !any_covers(refused_commands, key, window, webview, origin))
    return {};
  return fail(std::string(key) + " not allowed on window `" + std::string(window) + "`");
}

IpcAuthority build_authority(Manifests manifests) {
  IpcAuthority a;
  std::vector<std::string> keys;
  for (const char* ref : kMainWindowGrant) {
    // The references are constants of this file and the manifests' own names.
    Result<Expansion> e = expand(manifests, ref);
    // A reference that does not expand adds no keys, so check refuses its commands.
    if (!e.ok()) continue;
    keys.insert(keys.end(), e->allowed.begin(), e->allowed.end());
  }
  for (const std::string& key : keys) {
    // Two references may allow the same command, and their grants would be identical.
    if (a.granted_commands.count(key)) continue;
    a.granted_commands[key].push_back({PageOrigin::Local, {kMainWindowLabel}, {}, std::nullopt});
  }
  // Moved only now, since expand reads the manifests in the loop above.
  a.manifests = std::move(manifests);
  return a;
}

}  // namespace vm::shell
