// The permission manifests of the shell's core modules and plugins: compiled-in
// constants, never read from a file. A manifest lists, for each of its commands, one
// permission that allows it and one that denies it, and a default set.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"

namespace vm::shell {

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<json::Value>> allowed_scope;
  std::optional<std::vector<json::Value>> denied_scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // permission references, in order
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier, byte order
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<json::Value> scope_schema;
};

// Manifest name -> manifest, byte order of the name.
using Manifests = std::map<std::string, PermissionManifest>;

// The fifteen manifests.
Manifests build_manifests();

// What a permission reference grants, in the order of the references it reaches.
struct Expansion {
  std::vector<std::string> allowed;  // command keys, "plugin:{plugin}|{command}"
  std::vector<std::string> denied;
  std::vector<json::Value> allowed_scope;
  std::vector<json::Value> denied_scope;
};

// Expands `reference` ("core:path:default", "allow-open" within `current`). Fails with
// "unknown permission manifest `{}`" or "unknown permission `{}` in `{}`".
Result<Expansion> expand(const Manifests& manifests, std::string_view reference,
                         std::string_view current = {});

// "plugin:" + manifest without a leading "core:" + "|" + command.
std::string command_key(std::string_view manifest, std::string_view command);

}  // namespace vm::shell
