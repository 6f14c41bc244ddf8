/*
 * Turns a permission reference into the command keys and scopes it grants or denies.
 * build_manifests makes the lookup table from compiled-in rows, generating an allow and a deny
 * permission for each listed command and then adding a few special cases. expand walks that table:
 * a reference that names a set leads to its members, and one that names a single permission adds
 * its commands and scopes to the result. Keys are written by command_key, in the "plugin:...|..."
 * form in which the page's commands are named.
 */
#include "shell/permissions.h"

#include <initializer_list>

namespace vm::shell {
namespace {

// The lists are views of constant arrays that live as long as the static table. A row built or
// copied from temporary lists would be left pointing at dead arrays.
struct ManifestRow {
  std::string_view name;
  std::initializer_list<std::string_view> commands;
  // References as expand reads them: a bare name such as "allow-enable" belongs to the row's own
  // manifest, while "core:path:default" names another one. They are looked up only on expansion,
  // so a misspelt member fails there and not while the table is built.
  std::initializer_list<std::string_view> default_members;
};

// Command names per manifest; each yields "allow-" and "deny-" with '_' turned to '-'.
// The exceptions (dialog's ask/confirm, opener's URL scope) are added below.
const ManifestRow kManifestRows[] = {
    {"autostart", {"disable", "enable", "is_enabled"},
     {"allow-enable", "allow-disable", "allow-is-enabled"}},
    {"core", {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
      "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
      "core:tray:default"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
      "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
      "set_app_theme", "set_dock_visibility", "shell_version", "supports_multiple_windows",
      "version"},
     {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
      "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
      "allow-supports-multiple-windows"}},
    {"core:event", {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"},
     {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove",
      "allow-remove-at", "allow-items", "allow-get", "allow-popup", "allow-create-default",
      "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text",
      "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
      "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
      "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, {"allow-close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
      "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
      "allow-set-icon-as-template", "allow-set-icon-with-as-template",
      "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
      "set_webview_background_color", "set_webview_focus", "set_webview_position",
      "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
      "webview_position", "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
      "allow-internal-toggle-devtools"}},
    {"core:window",
     {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
      "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
      "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
      "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
      "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
      "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
      "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
      "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
      "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
      "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
      "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
      "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
      "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
      "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
      "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize",
      "unminimize"},
     {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position",
      "allow-outer-position", "allow-inner-size", "allow-outer-size", "allow-is-fullscreen",
      "allow-is-minimized", "allow-is-maximized", "allow-is-focused", "allow-is-decorated",
      "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable",
      "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
      "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
      "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
      "allow-scene-identifier", "allow-internal-toggle-maximize"}},
    {"deep-link", {"get_current", "is_registered", "register", "unregister"},
     {"allow-get-current"}},
    {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
    {"opener", {"open_path", "open_url", "reveal_item_in_dir"},
     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
    {"updater", {"check", "download", "download_and_install", "install"},
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
};

// Only identifiers get hyphens; the permission keeps the command's own spelling. "is_enabled"
// gives "allow-is-enabled", which still allows "is_enabled".
std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

void add_permission(PermissionManifest& m, std::string identifier, std::vector<std::string> allowed,
                    std::vector<std::string> denied) {
  Permission p;
  // This has to be a copy, because the same string is moved into the map key below.
  p.identifier = identifier;
  p.allowed_commands = std::move(allowed);
  p.denied_commands = std::move(denied);
  // emplace leaves an existing entry as it is, so a second permission with the same identifier
  // would be dropped silently.
  m.permissions.emplace(std::move(identifier), std::move(p));
}

// Appends to `out` as it goes, so a failure partway leaves the results of earlier members behind;
// expand therefore hands back `out` only on success. As an example, "core:default" reaches
// "core:path:default" at depth 1 and "allow-join" at depth 2, which adds "plugin:path|join".
Status expand_into(const Manifests& manifests, std::string_view reference, std::string_view current,
                   Expansion& out, int depth) {
  // Sets can only nest through manifests that exist; the depth bound guards a cycle.
  if (depth > 8) return fail("permission reference nested too deeply: " + std::string(reference));
  std::string manifest_name(current);
  std::string identifier(reference);
  // The split is at the last colon because manifest names contain colons themselves:
  // "core:path:default" must give "core:path" and "default". Without a colon the reference stays
  // in `current`.
  if (size_t colon = reference.rfind(':'); colon != std::string_view::npos) {
    manifest_name = std::string(reference.substr(0, colon));
    identifier = std::string(reference.substr(colon + 1));
  }
  auto mit = manifests.find(manifest_name);
  // A bare reference with an empty `current` also ends here, as build_manifests makes no manifest
  // with an empty name.
  if (mit == manifests.end()) return fail("unknown permission manifest `" + manifest_name + "`");
  const PermissionManifest& m = mit->second;
  const PermissionSet* set = nullptr;
  // Sets are tried before permissions, so a set hides a permission of the same identifier. A
  // manifest without a default set still gets an ordinary lookup of "default".
  if (identifier == "default" && m.default_set) {
    set = &*m.default_set;
  } else if (auto sit = m.permission_sets.find(identifier); sit != m.permission_sets.end()) {
    set = &sit->second;
  }
  if (set) {
    for (const std::string& member : set->members)
      VM_CHECK(expand_into(manifests, member, manifest_name, out, depth + 1));
    return {};
  }
  auto pit = m.permissions.find(identifier);
  if (pit == m.permissions.end())
    return fail("unknown permission `" + identifier + "` in `" + manifest_name + "`");
  const Permission& p = pit->second;
  // Allowed and denied keys are collected side by side and neither cancels the other here. Repeats
  // are kept too: dialog's "allow-ask" and "allow-message" both add "plugin:dialog|message".
  for (const std::string& c : p.allowed_commands) out.allowed.push_back(command_key(manifest_name, c));
  for (const std::string& c : p.denied_commands) out.denied.push_back(command_key(manifest_name, c));
  // Scope values are passed on without the command or permission they came with.
  if (p.allowed_scope) out.allowed_scope.insert(out.allowed_scope.end(), p.allowed_scope->begin(), p.allowed_scope->end());
  if (p.denied_scope) out.denied_scope.insert(out.denied_scope.end(), p.denied_scope->begin(), p.denied_scope->end());
  return {};
}

}  // namespace

std::string command_key(std::string_view manifest, std::string_view command) {
  constexpr std::string_view kCore = "core:";
  // The prefix includes its colon, so "core:path" becomes "path" while plain "core" is left alone.
  // A name shorter than the prefix is fine, since substr stops at its end.
  if (manifest.substr(0, kCore.size()) == kCore) manifest.remove_prefix(kCore.size());
  std::string key = "plugin:";
  key.append(manifest).append("|").append(command);
  return key;
}

Manifests build_manifests() {
  Manifests out;
  for (const ManifestRow& row : kManifestRows) {
    PermissionManifest m;
    for (std::string_view c : row.commands) {
      std::string h = hyphenated(c);
      // Each command yields a pair of permissions: the first has it only in the allowed list, the
      // second only in the denied list.
      add_permission(m, "allow-" + h, {std::string(c)}, {});
      add_permission(m, "deny-" + h, {}, {std::string(c)});
    }
    // The default set is created even for a row with no commands; "core" consists of nothing but
    // such a set, pointing at the other core manifests.
    PermissionSet def{"default", "", {}};
    for (std::string_view member : row.default_members) def.members.emplace_back(member);
    m.default_set = std::move(def);
    out.emplace(std::string(row.name), std::move(m));
  }
  // at() throws if the row is missing, so "dialog" and "opener" must stay in the table under these
  // names.
  PermissionManifest& dialog = out.at("dialog");
  for (const char* alias : {"ask", "confirm"}) {
    // Asking and confirming have no command of their own: both identifiers stand for "message", so
    // denying either one denies "message" as a whole.
    add_permission(dialog, std::string("allow-") + alias, {"message"}, {});
    add_permission(dialog, std::string("deny-") + alias, {}, {"message"});
  }
  PermissionManifest& opener = out.at("opener");
  // This permission names no command and carries only a scope. It must be added before the at()
  // below, which throws for an unknown identifier. The opener's default set already lists it, so
  // expanding "opener:default" also yields these URL patterns.
  add_permission(opener, "allow-default-urls", {}, {});
  std::vector<json::Value> urls;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back({{"url", url}});
  opener.permissions.at("allow-default-urls").allowed_scope = std::move(urls);
  return out;
}

Result<Expansion> expand(const Manifests& manifests, std::string_view reference, std::string_view current) {
  Expansion out;
  // On failure the caller gets the error alone, without the partly filled lists.
  VM_CHECK(expand_into(manifests, reference, current, out, 0));
  return out;
}

}  // namespace vm::shell
