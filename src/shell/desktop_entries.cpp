/*
 * Makes the text of the autostart entry, the scheme handler entry and the mimeapps list, reads
 * autostart entries back, and replaces files in one step. set_autostart builds its text through
 * exec_line and hands it to write_file_atomic; autostart_enabled and autostart_needs_rewrite read
 * the same path and take the program out of the Exec line to see whether it can still run. The
 * quoting in exec_argument and the unquoting in autostart_entry_program have to change together.
 * The file on disk is the only state, so each query reads it again.
 */
#include "shell/desktop_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/text.h"
#include "shell/context.h"
#include "shell/file_text.h"

namespace vm::shell {
namespace {

std::string xdg_dir(const char* var, const char* fallback_below_home) {
  const char* v = std::getenv(var);
  // A relative value is ignored, as the XDG base directory rules demand.
  if (v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/" + fallback_below_home;
}

// The lines are views into `text`, which must outlive them. "a\n\nb\n" gives "a", "" and "b":
// blank lines are kept, but the final '\n' adds none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Result<std::string> exec_line(std::string_view exe, const std::vector<std::string>& args, std::string_view tail) {
  // A desktop entry is UTF-8 text, and a login starts no program by a relative name.
  if (exe.empty() || exe.front() != '/') return fail("the program path is not absolute: " + lossy_utf8(exe));
  // exec_argument refuses only line breaks and NUL, so a tab or an escape character in the path
  // has to be caught here.
  for (unsigned char c : exe)
    if (c < 0x20 || c == 0x7f) return fail("the program path holds a control character");
  if (!is_valid_utf8(exe)) return fail("the program path is not valid UTF-8");
  VM_TRY(std::string line, exec_argument(exe));
  for (const std::string& a : args) {
    VM_TRY(std::string q, exec_argument(a));
    line += ' ' + q;
  }
  // The tail stays unquoted: exec_argument would turn "%u" into "%%u", a literal percent sign, and
  // field codes do not belong inside quotes.
  if (!tail.empty()) line += ' ' + std::string(tail);
  return line;
}

// A line break would end the value, and what follows would be read as further keys of the entry.
Result<std::string> entry_value(std::string_view v) {
  if (v.find('\n') != std::string_view::npos || v.find('\r') != std::string_view::npos)
    return fail("line break in desktop entry value");
  return std::string(v);
}

}  // namespace

// Two layers of escaping, inner one first. The argument a$b becomes "a\$b" with its quotes, then
// "a\\$b" in the entry; a single backslash ends up as four, and 100% becomes "100%%".
Result<std::string> exec_argument(std::string_view arg) {
  if (arg.find('\n') != std::string_view::npos || arg.find('\r') != std::string_view::npos ||
      arg.find('\0') != std::string_view::npos)
    return fail("unsupported character in launch argument");
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The Exec value is itself a string value, whose escapes are read first.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> autostart_entry(std::string_view app_name, std::string_view exe,
                                    const std::vector<std::string>& args) {
  VM_TRY(std::string name, entry_value(app_name));
  VM_TRY(std::string exec, exec_line(exe, args, ""));
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nComment=" + name +
         " start at login\nExec=" + exec + "\nStartupNotify=false\nTerminal=false\n";
}

// The desktop puts the opened URL in place of %u. NoDisplay keeps the handler out of the menus,
// and every MIME type in the list ends with ';'.
Result<std::string> scheme_handler_entry(std::string_view app_name, std::string_view exe,
                                         const std::vector<std::string>& schemes) {
  VM_TRY(std::string name, entry_value(app_name));
  VM_TRY(std::string exec, exec_line(exe, {}, "%u"));
  std::string mimes;
  for (const std::string& s : schemes) {
    VM_TRY(std::string v, entry_value(s));
    mimes += "x-scheme-handler/" + v + ";";
  }
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nExec=" + exec +
         "\nTerminal=false\nNoDisplay=true\nMimeType=" + mimes + "\n";
}

// Copies the list line by line and changes only what concerns `mime`, so other types, comments and
// unknown sections survive. Running it on its own result changes nothing more. The done flags tell
// that the type's line is written, the seen flags that the section's header exists.
std::string update_mimeapps(std::string_view text, std::string_view mime, std::string_view desktop_id) {
  std::vector<std::string> out;
  std::string section;
  bool default_done = false, added_done = false;
  bool seen_default = false, seen_added = false;
  std::string mime_key(mime);
  std::string id(desktop_id);
  // Adds the missing line at the end of a section that had none for this type. It must run before
  // `section` moves on to the next header.
  auto close_section = [&] {
    if (section == "[Default Applications]" && !default_done) {
      out.push_back(mime_key + "=" + id);
      default_done = true;
    }
    if (section == "[Added Associations]" && !added_done) {
      out.push_back(mime_key + "=" + id + ";");
      added_done = true;
    }
  };
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim_space(raw);
    if (!line.empty() && line.front() == '[') {
      close_section();
      section = std::string(line);
      if (section == "[Default Applications]") seen_default = true;
      if (section == "[Added Associations]") seen_added = true;
      out.emplace_back(raw);
      continue;
    }
    size_t eq = line.find('=');
    // In other sections a line of this type falls through to the plain copy below.
    if (eq != std::string_view::npos && trim_space(line.substr(0, eq)) == mime) {
      if (section == "[Default Applications]") {
        // The default is replaced, not merged; a second line for the type is dropped.
        if (!default_done) out.push_back(mime_key + "=" + id);
        default_done = true;
        continue;
      }
      if (section == "[Added Associations]") {
        if (!added_done) {
          std::string list = id + ";";
          std::string_view rest = trim_space(line.substr(eq + 1));
          size_t start = 0;
          while (start < rest.size()) {
            size_t end = rest.find(';', start);
            if (end == std::string_view::npos) end = rest.size();
            std::string_view item = trim_space(rest.substr(start, end - start));
            // Our id goes to the front and the others keep their order: with the id b.desktop,
            // "a.desktop;b.desktop;" becomes "b.desktop;a.desktop;".
            if (!item.empty() && item != desktop_id) list += std::string(item) + ";";
            start = end + 1;
          }
          out.push_back(mime_key + "=" + list);
        }
        added_done = true;
        continue;
      }
    }
    out.emplace_back(raw);
  }
  // The last section has no header after it that would close it.
  close_section();
  // Drop blank trailing lines before appending new sections.
  while (!out.empty() && trim_space(out.back()).empty()) out.pop_back();
  // A section whose header was seen got its line above, so only an absent section is appended.
  if (!seen_default) {
    if (!out.empty()) out.push_back("");
    out.push_back("[Default Applications]");
    out.push_back(mime_key + "=" + id);
  }
  if (!seen_added) {
    if (!out.empty()) out.push_back("");
    out.push_back("[Added Associations]");
    out.push_back(mime_key + "=" + id + ";");
  }
  std::string result;
  for (const std::string& l : out) result += l + "\n";
  return result;
}

// Either key can switch the entry off. With neither present the entry counts as enabled, even when
// the text is empty.
bool autostart_entry_enabled(std::string_view text) {
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim_space(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_space(line.substr(0, eq)), value = trim_space(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

// Undoes exec_argument for the first word of the first Exec line, in reverse order: string
// escapes, then quotes, then doubled percent signs. From "/opt/a\\$b" --x the first step makes
// "/opt/a\$b" --x and the second /opt/a$b. Without an Exec line there is no result; an empty Exec
// gives an empty name, which program_runs rejects.
std::optional<std::string> autostart_entry_program(std::string_view text) {
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim_space(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim_space(line.substr(0, eq)) != "Exec") continue;
    // The string value's escapes first.
    std::string value;
    std::string_view v = trim_space(line.substr(eq + 1));
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash at the very end has nothing to escape and is kept.
      if (v[i] != '\\' || i + 1 == v.size()) {
        value += v[i];
        continue;
      }
      char e = v[++i];
      value += e == 's' ? ' ' : e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
    }
    // Then the first argument: quoted (with \", \`, \$ and \\ inside) or up to a blank.
    std::string program;
    size_t i = 0;
    // Inside the quotes a backslash escapes only these four characters; before others it stands
    // for itself.
    auto escaped = [&](size_t at) {
      return at < value.size() && std::string_view("\"`$\\").find(value[at]) != std::string_view::npos;
    };
    if (!value.empty() && value[0] == '"') {
      for (i = 1; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && escaped(i + 1)) ++i;
        program += value[i];
      }
    } else {
      while (i < value.size() && value[i] != ' ' && value[i] != '\t') program += value[i++];
    }
    std::string out;
    // This comes last, on the bare name: "100%%" becomes "100%", while a single '%' stays.
    for (size_t j = 0; j < program.size(); ++j) {
      out += program[j];
      if (program[j] == '%' && j + 1 < program.size() && program[j + 1] == '%') ++j;
    }
    return out;
  }
  return std::nullopt;
}

namespace {

// A relative name is looked up in the login session's PATH, which is not ours to judge.
bool program_runs(const std::string& program) {
  if (program.empty()) return false;
  if (program.front() != '/') return true;
  struct stat st {};
  // Directories can pass the X_OK test too, hence the check for a regular file. stat follows
  // links, so a link to a program counts as the program.
  return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0;
}


}  // namespace

bool autostart_entry_starts(std::string_view text) {
  if (!autostart_entry_enabled(text)) return false;
  std::optional<std::string> program = autostart_entry_program(text);
  return program && program_runs(*program);
}

Result<bool> autostart_enabled(std::string_view app_name) {
  VM_TRY(std::optional<std::string> text, read_file_text(autostart_path(app_name)));
  return text && autostart_entry_starts(*text);
}

Status set_autostart(std::string_view app_name, bool enabled, std::string_view exe,
                     const std::vector<std::string>& args) {
  const std::string path = autostart_path(app_name);
  if (!enabled) {
    // An entry that is already gone is a success, so switching off twice does no harm.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("remove " + path + ": " + std::strerror(errno));
    return {};
  }
  // This comes before the program check because it refuses relative paths, which program_runs
  // would let pass.
  VM_TRY(std::string entry, autostart_entry(app_name, exe, args));
  // An entry that starts nothing would leave the switch off after the next login.
  if (!program_runs(std::string(exe)))
    return fail("write " + path + ": the program " + lossy_utf8(exe) + " is not an executable file");
  return write_file_atomic(path, entry);
}

// True only for an enabled entry whose program can no longer be run. An entry the user disabled, a
// missing one and an unreadable one give false, so a start that was switched off is not reported
// for rewriting.
bool autostart_needs_rewrite(std::string_view app_name) {
  Result<std::optional<std::string>> text = read_file_text(autostart_path(app_name));
  if (!text.ok() || !*text || !autostart_entry_enabled(**text)) return false;
  std::optional<std::string> program = autostart_entry_program(**text);
  return program && !program_runs(*program);
}

std::string launch_program() {
  // Inside an AppImage /proc/self/exe points into a mount that vanishes when the program ends, so
  // the image's own path is the one to record.
  if (std::optional<std::string> image = running_appimage()) return *image;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // exec_line refuses this bare name, so no autostart entry can be made from it.
  if (n <= 0) return "velmarin";
  std::string exe(buf, static_cast<size_t>(n));
  // The kernel names a replaced or removed file so; the new program, if any, has the old path.
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st {};
  // The suffix is cut only when no file of that full name exists, since a real file may be called
  // so: "/opt/app (deleted)" becomes "/opt/app" only if the former is absent.
  if (ends_with(exe, kDeleted) && ::lstat(exe.c_str(), &st) != 0) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// Writing, removing and querying all find the entry through this name, so after a change of
// `app_name` an existing entry is no longer seen.
std::string autostart_path(std::string_view app_name) {
  return xdg_dir("XDG_CONFIG_HOME", ".config") + "/autostart/" + std::string(app_name) + ".desktop";
}
std::string scheme_handler_desktop_id(std::string_view identifier) {
  return std::string(identifier) + ".handler.desktop";
}
std::string applications_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share") + "/applications"; }
std::string mimeapps_path() { return xdg_dir("XDG_CONFIG_HOME", ".config") + "/mimeapps.list"; }

namespace {

// `path` with every symbolic link of its final component followed (a relative target is
// taken from the link's folder); a dangling link gives the path it points to.
std::string final_target(const std::string& path) {
  std::string current = path;
  // The bound ends a cycle of links, which would otherwise loop forever.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(current, ec);
    if (ec) return current;
    if (target.is_relative()) target = std::filesystem::path(current).parent_path() / target;
    current = target.lexically_normal().string();
  }
  return current;
}

}  // namespace

Status write_file_atomic(const std::string& link_or_path, std::string_view content) {
  // rename replaces a link itself, not its target. Resolving it first keeps, for example, a
  // mimeapps.list that is linked to a file elsewhere.
  const std::string path = final_target(link_or_path);
  std::error_code ec;
  std::filesystem::path p(path);
  std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return fail("create " + p.parent_path().string() + ": " + ec.message());
  // The temporary file lies in the target's folder because rename cannot cross file systems.
  std::string tmp = path + ".tmp-" + to_text(static_cast<int64_t>(getpid()));
  // O_TRUNC empties a leftover of the same name, and O_NOFOLLOW makes the open fail if that name
  // is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("write " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // An interrupted write is repeated, and a short one continues at `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close and unlink may overwrite errno, so it is saved for the message.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("write " + path + ": " + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  // close can report a late write error. It is tested before the rename, so the old file then
  // stays in place.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("write " + path + ": " + std::strerror(e));
  }
  return {};
}

}  // namespace vm::shell
