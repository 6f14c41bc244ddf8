/*
 * Answers path questions by working on the text alone, and finds the user's directories through
 * GLib. Joining, resolving, and taking a directory or base name all pass through normalize_path,
 * so they share its rules for dots and slashes and never touch the disk. The drop helpers at the
 * end run in sequence: URIs become local paths, and then only the paths that are directories on
 * disk are kept.
 */
#include "shell/path_commands.h"

#include <glib.h>

#include <filesystem>

#include "core/file_name.h"
#include "core/text.h"

namespace vm::shell {

std::string normalize_path(std::string_view p) {
  bool absolute = !p.empty() && p.front() == '/';
  // The parts are views into `p`, so no text is copied until the output is assembled.
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size(), so the empty text after a trailing slash takes one more harmless
  // round, and an empty path takes one as well.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." removes the last real part. With nothing to remove it is dropped from an absolute
      // path but kept in a relative one: "/a/../../b" gives "/b", while "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return std::string(1, '.');
  return out;
}

std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    // With "/a", "b", "/c", "d" the third part discards "/a/b", leaving "/c/d".
    if (part.front() == '/' || joined.empty()) joined = part;
    else joined += "/" + part;
  }
  return normalize_path(joined);
}

std::string resolve_paths(std::string_view cwd, const std::vector<std::string>& parts) {
  std::vector<std::string> all{std::string(cwd)};
  all.insert(all.end(), parts.begin(), parts.end());
  return join_paths(all);
}

std::string dirname_of(std::string_view p) {
  std::string n = normalize_path(p);
  if (n == "/") return "/";
  size_t slash = n.rfind('/');
  // After normalizing, "a" has no slash and gives ".", "/a" has it at 0 and gives "/", and "/a/b/"
  // gives "/a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return n.substr(0, slash);
}

std::string basename_of(std::string_view p, std::string_view ext) {
  std::string n = normalize_path(p);
  if (n == "/") return "";
  size_t slash = n.rfind('/');
  std::string base = slash == std::string::npos ? n : n.substr(slash + 1);
  // The suffix is compared literally, dot included, and must be shorter than the name: "a.txt"
  // with ".txt" gives "a", but ".txt" with ".txt" stays whole.
  if (!ext.empty() && base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
    base.resize(base.size() - ext.size());
  return base;
}

std::string extname_of(std::string_view p) { return std::string(file_extension(basename_of(p)).value_or("")); }

std::optional<std::string> well_known_directory(std::string_view name, std::string_view app_id) {
  auto special = [](GUserDirectory d) -> std::optional<std::string> {
    // GLib returns null when the user has no such directory set up, and that becomes "nothing"
    // rather than a guessed path.
    const char* s = g_get_user_special_dir(d);
    if (!s) return std::nullopt;
    return std::string(s);
  };
  std::string id(app_id);
  if (name == "home") return std::string(g_get_home_dir());
  if (name == "data" || name == "localData") return std::string(g_get_user_data_dir());
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "temp") return std::string(g_get_tmp_dir());
  if (name == "runtime") return std::string(g_get_user_runtime_dir());
  if (name == "appData" || name == "appLocalData") return std::string(g_get_user_data_dir()) + "/" + id;
  if (name == "appConfig") return std::string(g_get_user_config_dir()) + "/" + id;
  if (name == "appCache") return std::string(g_get_user_cache_dir()) + "/" + id;
  if (name == "appLog") return std::string(g_get_user_data_dir()) + "/" + id + "/logs";
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  return std::nullopt;
}

std::vector<std::string> file_paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const std::string& u : uris) {
    gchar* host = nullptr;
    // Returns null for anything that is not a valid file URI. Both results are ours to free, and
    // g_free accepts null.
    gchar* file = g_filename_from_uri(u.c_str(), &host, nullptr);
    // A file on another machine has no local path.
    if (file && (!host || g_strcmp0(host, "localhost") == 0)) out.push_back(lossy_utf8(file));
    g_free(file);
    g_free(host);
  }
  return out;
}

std::vector<std::string> dropped_folders(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::error_code ec;
    // The error_code form returns false for a missing or unreadable path instead of throwing, so
    // one bad entry does not lose the rest of the drop.
    if (std::filesystem::is_directory(p, ec)) out.push_back(p);
  }
  return out;
}

}  // namespace vm::shell
