// plugin:path: well-known directories and path arithmetic (path_commands.h).
#include <unistd.h>

#include <cstdlib>

#include "core/json_writer.h"
#include "shell/path_commands.h"
#include "shell/plugin_call.h"

namespace vm::shell {
namespace {

// One entry that is not a text fails the whole list, so callers never work on part of the paths.
// An empty array is accepted.
Result<std::vector<std::string>> strings_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = json::member(args, key);
  if (!v || !v->is_array()) return fail("invalid type for key " + std::string(key) + ": expected an array of texts");
  std::vector<std::string> out;
  for (const json::Value& e : *v) {
    if (!e.is_string()) return fail("invalid type for key " + std::string(key) + ": expected an array of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

void path_resolve_directory(const Call& c) {
  Result<std::string> dir = string_arg(c.args, "directory");
  if (!dir.ok()) return c.err(dir.error().outer());
  // The identifier goes along for directories that depend on the application. An unknown name
  // gives no value and is reported, not replaced by a default.
  std::optional<std::string> base = well_known_directory(*dir, c.impl.ctx.config.identifier);
  if (!base) return c.err("unknown directory `" + *dir + "`");
  const json::Value* sub = json::member(c.args, "path");
  // The sub-path is optional; if it is absent or not a text, the bare directory is the answer.
  if (sub && sub->is_string()) return c.ok(json::quote(join_paths({*base, sub->get<std::string>()})));
  c.ok(json::quote(*base));
}

// Unlike path_resolve, this takes no working directory into account: only the given parts go into
// the result.
void path_join(const Call& c) {
  Result<std::vector<std::string>> parts = strings_arg(c.args, "paths");
  if (!parts.ok()) return c.err(parts.error().outer());
  c.ok(json::quote(join_paths(*parts)));
}

void path_resolve(const Call& c) {
  Result<std::vector<std::string>> parts = strings_arg(c.args, "paths");
  if (!parts.ok()) return c.err(parts.error().outer());
  // With a null buffer getcwd allocates the text itself, so it has to be freed here, after the
  // copy into `base`. It returns null on failure, for example when the directory was deleted; then
  // "/" is the base, and free accepts the null.
  char* cwd = getcwd(nullptr, 0);
  std::string base = cwd ? cwd : "/";
  std::free(cwd);
  c.ok(json::quote(resolve_paths(base, *parts)));
}

// A query of the one path in "path": `answer` makes the JSON of the result.
template <std::string (*answer)(const Call&, const std::string&)>
void path_query(const Call& c) {
  Result<std::string> p = string_arg(c.args, "path");
  if (!p.ok()) return c.err(p.error().outer());
  c.ok(answer(c, *p));
}

std::string normalize_json(const Call&, const std::string& p) { return json::quote(normalize_path(p)); }
std::string dirname_json(const Call&, const std::string& p) { return json::quote(dirname_of(p)); }
std::string extname_json(const Call&, const std::string& p) { return json::quote(extname_of(p)); }
// The empty check must come first, since front() on an empty text is undefined; an empty path
// counts as not absolute.
std::string absolute_json(const Call&, const std::string& p) { return json_bool(!p.empty() && p.front() == '/'); }
std::string basename_json(const Call& c, const std::string& p) {
  // The extension to strip is optional, and one that is not a text counts as none.
  const json::Value* ext = json::member(c.args, "ext");
  return json::quote(basename_of(p, ext && ext->is_string() ? ext->get<std::string>() : ""));
}

constexpr PluginCommand kPathCommands[] = {
    {"resolve_directory", path_resolve_directory},
    {"resolve", path_resolve},
    {"join", path_join},
    {"normalize", path_query<normalize_json>},
    {"dirname", path_query<dirname_json>},
    {"extname", path_query<extname_json>},
    {"is_absolute", path_query<absolute_json>},
    {"basename", path_query<basename_json>},
};

}  // namespace

std::span<const PluginCommand> path_plugin_commands() { return kPathCommands; }

}  // namespace vm::shell
