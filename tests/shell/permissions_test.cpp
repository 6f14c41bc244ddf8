/*
 * Checks the permission manifests, their expansion into command keys, and the authority that
 * decides on calls from a page. A manifest holds permissions by identifier; expanding a reference
 * such as "dialog:default" turns them into keys of the form "plugin:dialog|open". The authority
 * built from the manifests maps each granted key to the windows and origin it holds for, and a
 * call passes only if key, window and origin fit. Counts and full lists are pinned, so a
 * permission added, dropped or moved shows up as a failing test.
 */
#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "shell/authority.h"
#include "shell/permissions.h"

namespace vm::shell {
namespace {

// Built once and shared read-only by the manifest and expansion tests; the authority tests build
// their own.
const Manifests& manifests() {
  static const Manifests m = build_manifests();
  return m;
}

TEST(Manifests, FifteenManifestsWith365PlainPermissions) {
  const Manifests& m = manifests();
  ASSERT_EQ(m.size(), 15u);
  // The counts listed per manifest in the next test add up to this total, so a change to one has
  // to be made in both.
  size_t total = 0;
  for (const auto& [name, manifest] : m) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(manifest.default_set.has_value());
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_TRUE(manifest.permission_sets.empty());
    EXPECT_FALSE(manifest.scope_schema.has_value());
    for (const auto& [id, p] : manifest.permissions) {
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description || p.platforms || p.version || p.denied_scope);
      // A permission allows one command or denies one, never both. It may also name none, as the
      // one that carries only a scope does.
      EXPECT_LE(p.allowed_commands.size() + p.denied_commands.size(), 1u) << id;
      // Comparing the two truth values checks both directions: that one permission of the opener
      // has a scope, and no other permission has any.
      EXPECT_EQ(p.allowed_scope.has_value(), name == "opener" && id == "allow-default-urls") << id;
    }
    total += manifest.permissions.size();
  }
  EXPECT_EQ(total, 365u);
}

struct ManifestCase {
  const char* name;
  size_t permissions;
};
TEST(Manifests, PermissionCountsPerManifest) {
  // "core" has no permissions of its own; its default set only gathers those of the core modules.
  // A name absent from the manifests makes at() throw, which fails the test.
  const ManifestCase cases[] = {
      {"autostart", 6},  {"core", 0},        {"core:app", 30},       {"core:event", 8}, {"core:image", 10},
      {"core:menu", 44}, {"core:path", 16},  {"core:resources", 2},  {"core:tray", 24}, {"core:webview", 36},
      {"core:window", 156}, {"deep-link", 8}, {"dialog", 10},        {"opener", 7},     {"updater", 8},
  };
  for (const ManifestCase& c : cases) EXPECT_EQ(manifests().at(c.name).permissions.size(), c.permissions) << c.name;
}

TEST(Manifests, EveryCommandHasItsAllowAndDenyPair) {
  for (const auto& [name, manifest] : manifests()) {
    for (const auto& [id, p] : manifest.permissions) {
      // The partner is looked up by the command, not by the permission's identifier. allow-ask and
      // allow-confirm of the dialog manifest both allow "message", so both lead to deny-message.
      for (const std::string& c : p.allowed_commands) {
        std::string h = c;
        // Commands are written with underscores and identifiers with hyphens: is_enabled is denied
        // by deny-is-enabled.
        std::replace(h.begin(), h.end(), '_', '-');
        auto deny = manifest.permissions.find("deny-" + h);
        // This has to stop the test, because the lines below read through the iterator.
        ASSERT_NE(deny, manifest.permissions.end()) << name << " " << id;
        EXPECT_EQ(deny->second.denied_commands, std::vector<std::string>{c});
        EXPECT_TRUE(deny->second.allowed_commands.empty());
      }
    }
  }
}

// A reference with the command keys it must expand to, in order, and the number of scope entries
// that come with them.
struct ExpandCase {
  const char* reference;
  std::vector<std::string> allowed;
  size_t scopes;
};
TEST(Expansion, ListedExpansions) {
  // The "core:" part does not appear in a key: core:menu:allow-is-enabled gives
  // plugin:menu|is_enabled. The same permission name in different manifests leads to different
  // keys, as allow-is-enabled and allow-close show. A permission that carries only a scope yields
  // no command at all.
  const ExpandCase cases[] = {
      {"dialog:default", {"plugin:dialog|message", "plugin:dialog|save", "plugin:dialog|open"}, 0},
      {"dialog:allow-ask", {"plugin:dialog|message"}, 0},
      {"dialog:allow-confirm", {"plugin:dialog|message"}, 0},
      {"dialog:allow-message", {"plugin:dialog|message"}, 0},
      {"dialog:allow-open", {"plugin:dialog|open"}, 0},
      {"opener:allow-default-urls", {}, 4},
      {"opener:default", {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}, 4},
      {"deep-link:default", {"plugin:deep-link|get_current"}, 0},
      {"autostart:allow-is-enabled", {"plugin:autostart|is_enabled"}, 0},
      {"core:menu:allow-is-enabled", {"plugin:menu|is_enabled"}, 0},
      {"core:window:allow-is-enabled", {"plugin:window|is_enabled"}, 0},
      {"core:window:allow-inner-size", {"plugin:window|inner_size"}, 0},
      {"core:resources:allow-close", {"plugin:resources|close"}, 0},
      {"core:window:allow-close", {"plugin:window|close"}, 0},
      {"core:menu:allow-set-as-app-menu", {"plugin:menu|set_as_app_menu"}, 0},
  };
  for (const ExpandCase& c : cases) {
    Result<Expansion> e = expand(manifests(), c.reference);
    ASSERT_TRUE(e.ok()) << c.reference << ": " << e.error().chain();
    EXPECT_EQ(e->allowed, c.allowed) << c.reference;
    EXPECT_EQ(e->allowed_scope.size(), c.scopes) << c.reference;
    EXPECT_TRUE(e->denied.empty()) << c.reference;
  }
  // The table above counts only the scope entries; here their patterns and order are checked too.
  Result<Expansion> urls = expand(manifests(), "opener:allow-default-urls");
  ASSERT_TRUE(urls.ok());
  std::vector<std::string> patterns;
  for (const json::Value& v : urls->allowed_scope) patterns.push_back(v.at("url").get<std::string>());
  EXPECT_EQ(patterns, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  Result<Expansion> deny = expand(manifests(), "updater:deny-check");
  ASSERT_TRUE(deny.ok());
  // A deny permission fills the denied list with a key of the same form as an allowed one.
  EXPECT_EQ(deny->denied, std::vector<std::string>{"plugin:updater|check"});
}

TEST(Expansion, CoreDefaultGathersTheNineModuleSetsInOrder) {
  Result<Expansion> e = expand(manifests(), "core:default");
  ASSERT_TRUE(e.ok());
  // The nine runs below sum to this: 8 + 4 + 28 + 4 + 8 + 5 + 1 + 22 + 12 = 92.
  ASSERT_EQ(e->allowed.size(), 92u);
  // Runs of plugin names in member order: path 8, event 4, window 28, webview 4, app 8,
  // image 5, resources 1, menu 22, tray 12.
  std::vector<std::pair<std::string, size_t>> runs;
  for (const std::string& key : e->allowed) {
    // Cuts the plugin name out of the key: 7 skips "plugin:", and in "plugin:path|join" the bar is
    // at 11, which leaves 4 characters, "path".
    std::string plugin = key.substr(7, key.find('|') - 7);
    // A plugin that turned up again later would open a second run, so the comparison fails on
    // mixed order as well as on wrong counts.
    if (runs.empty() || runs.back().first != plugin) runs.push_back({plugin, 0});
    ++runs.back().second;
  }
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"path", 8}, {"event", 4}, {"window", 28}, {"webview", 4}, {"app", 8},
      {"image", 5}, {"resources", 1}, {"menu", 22}, {"tray", 12}};
  EXPECT_EQ(runs, expected);
}

TEST(Expansion, UnknownReferencesFail) {
  // The failures differ: core holds no permission allow-version itself, there is no manifest nope,
  // dialog has no allow-nothing, and the last has neither a colon nor a current manifest to be
  // looked up in.
  const char* cases[] = {"core:allow-version", "nope:default", "dialog:allow-nothing", "allow-open"};
  for (const char* ref : cases) EXPECT_FALSE(expand(manifests(), ref).ok()) << ref;
  // Without a colon the reference stays in the current manifest.
  EXPECT_TRUE(expand(manifests(), "allow-open", "dialog").ok());
}

TEST(Expansion, NoPermissionNamesAnOwnDesktopCommand) {
  // Manifests hold bare command names, without the plugin prefix, so one of these names could turn
  // up there unnoticed.
  const char* own[] = {"app_version", "check_update", "is_auto_launch_enabled", "set_auto_launch", "add_place",
                       "remove_place", "list_places", "refresh_library", "query_movies", "query_movie",
                       "playability", "get_config", "set_config", "server_url", "server_local_url",
                       "discover_devices", "cast_state", "select_device", "cast_play", "cast_pause", "cast_stop",
                       "cast_seek", "cast_volume", "exit_app", "open_website", "save_progress", "cast_status"};
  for (const auto& [name, m] : manifests())
    for (const auto& [id, p] : m.permissions)
      for (const char* c : own) {
        // Whole names are compared, so the updater's "check" does not collide with "check_update".
        EXPECT_EQ(std::count(p.allowed_commands.begin(), p.allowed_commands.end(), c), 0) << id;
        EXPECT_EQ(std::count(p.denied_commands.begin(), p.denied_commands.end(), c), 0) << id;
      }
}

TEST(Authority, MainWindowGrant) {
  IpcAuthority a = build_authority(build_manifests());
  // The 92 commands of core:default plus two more, opening a dialog and reading the current deep
  // link.
  EXPECT_EQ(a.granted_commands.size(), 94u);
  for (const auto& [key, grants] : a.granted_commands) {
    // One grant for each key: no command is reached by two routes that might differ in window or
    // origin.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].origin, PageOrigin::Local);
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"Main"});
    EXPECT_TRUE(grants[0].webview_patterns.empty());
    EXPECT_FALSE(grants[0].scope_key.has_value());
  }
  // With nothing listed as refused, a command is turned down simply because no grant names it.
  EXPECT_TRUE(a.refused_commands.empty() && a.command_scopes.empty() && a.global_scopes.empty());
}

// A single call to judge: the command key, the label of the calling window, where its page comes
// from, and the verdict.
struct CheckCase {
  const char* key;
  const char* window;
  PageOrigin origin;
  bool allowed;
};
TEST(Authority, ChecksKeyWindowAndOrigin) {
  IpcAuthority a = build_authority(build_manifests());
  // Of the dialog commands only "open" is granted, although dialog:default would expand to three.
  // For the window, commands that read its state pass while closing, hiding, showing and renaming
  // it do not. The listen rows vary one thing at a time: label case, a longer label, another
  // window, a remote page, another plugin name and a trailing blank each turn a granted call into
  // a refused one.
  const CheckCase cases[] = {
      {"plugin:dialog|open", "Main", PageOrigin::Local, true},
      {"plugin:dialog|message", "Main", PageOrigin::Local, false},
      {"plugin:dialog|save", "Main", PageOrigin::Local, false},
      {"plugin:window|inner_size", "Main", PageOrigin::Local, true},
      {"plugin:window|is_maximized", "Main", PageOrigin::Local, true},
      {"plugin:window|internal_toggle_maximize", "Main", PageOrigin::Local, true},
      {"plugin:webview|internal_toggle_devtools", "Main", PageOrigin::Local, true},
      {"plugin:window|close", "Main", PageOrigin::Local, false},
      {"plugin:window|hide", "Main", PageOrigin::Local, false},
      {"plugin:window|show", "Main", PageOrigin::Local, false},
      {"plugin:window|set_title", "Main", PageOrigin::Local, false},
      {"plugin:opener|open_url", "Main", PageOrigin::Local, false},
      {"plugin:autostart|enable", "Main", PageOrigin::Local, false},
      {"plugin:updater|check", "Main", PageOrigin::Local, false},
      {"plugin:deep-link|get_current", "Main", PageOrigin::Local, true},
      {"plugin:deep-link|register", "Main", PageOrigin::Local, false},
      {"plugin:app|shell_version", "Main", PageOrigin::Local, true},
      {"plugin:app|app_hide", "Main", PageOrigin::Local, false},
      {"plugin:event|listen", "Main", PageOrigin::Local, true},
      {"plugin:event|listen", "main", PageOrigin::Local, false},
      {"plugin:event|listen", "Main2", PageOrigin::Local, false},
      {"plugin:event|listen", "Other", PageOrigin::Local, false},
      {"plugin:event|listen", "Main", PageOrigin::Remote, false},
      {"plugin:core|listen", "Main", PageOrigin::Local, false},
      {"plugin:event|listen ", "Main", PageOrigin::Local, false},
  };
  // The window's label is passed as the webview's too. The grants name no webview patterns, so the
  // window label decides.
  for (const CheckCase& c : cases)
    EXPECT_EQ(a.check(c.key, c.window, c.window, c.origin).ok(), c.allowed) << c.key << " on " << c.window;
}

TEST(Authority, GrantedCommandsByPlugin) {
  // The complete grant, by plugin and without prefixes; a command newly granted to the main window
  // has to be entered here, and the total of 94 changes with it.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "shell_version", "supports_multiple_windows", "version"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                  "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                  "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                  "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                  "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                  "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  // Both sides become sets of full keys, so the comparison does not depend on order and catches a
  // surplus command as well as a lacking one.
  std::set<std::string> want;
  for (const auto& [plugin, cmds] : expected)
    for (const std::string& c : cmds) want.insert("plugin:" + plugin + "|" + c);
  std::set<std::string> got;
  // The loop holds a reference to a member of the temporary authority, which keeps the whole
  // object alive until the loop ends.
  for (const auto& [k, g] : build_authority(build_manifests()).granted_commands) got.insert(k);
  EXPECT_EQ(got, want);
}

TEST(Authority, LabelGlobs) {
  struct G { const char* pattern; const char* label; bool match; };
  // The pattern has to cover the whole label, with case and blanks counting: "Main" does not match
  // "Main ". A star also matches nothing at all, a question mark stands for one character, and
  // brackets give a range, so "[A-Z]ain" matches "Main".
  const G cases[] = {{"Main", "Main", true}, {"Main", "main", false}, {"Main", "Main ", false},
                     {"M*", "Main", true},   {"*", "", true},         {"Ma?n", "Main", true},
                     {"[A-Z]ain", "Main", true}, {"Main", "", false}};
  for (const G& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

}  // namespace
}  // namespace vm::shell
