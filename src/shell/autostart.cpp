/*
 * Writes, removes and reads back the desktop entry that starts the program at login; the entry
 * file itself is the only state. set_autostart builds the text and hands it to write_file_atomic,
 * while autostart_enabled reads the file, checks the switch keys and undoes the escaping of Exec
 * to find the program. Both sides use the same executable test, so the switch is not set for a
 * program that reading back would count as missing. autostart_needs_rewrite finds entries that are
 * switched on but whose program is gone, and launch_program supplies the path for a new one.
 */
#include "shell/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text.h"
#include "shell/atomic_write.h"
#include "shell/context.h"
#include "shell/desktop_entry_text.h"
#include "shell/file_text.h"

namespace vm::shell {
namespace {

// A relative name is looked up in the login session's PATH, which is not ours to judge.
bool program_runs(const std::string& program) {
  if (program.empty()) return false;
  if (program.front() != '/') return true;
  struct stat st {};
  // stat follows links, so a link to an executable counts; the regular-file test keeps out
  // folders, whose execute bit means search.
  return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> autostart_entry(std::string_view app_name, std::string_view exe,
                                    const std::vector<std::string>& args) {
  VM_TRY(std::string name, entry_value(app_name));
  VM_TRY(std::string exec, exec_line(exe, args, ""));
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nComment=" + name +
         " start at login\nExec=" + exec + "\nStartupNotify=false\nTerminal=false\n";
}

// One disabling line decides at once, and a later Hidden=false does not undo it. A text with
// neither key, even an empty one, counts as enabled.
bool autostart_entry_enabled(std::string_view text) {
  for (std::string_view raw : entry_lines(text)) {
    std::string_view line = trim_space(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_space(line.substr(0, eq)), value = trim_space(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

// The first Exec line decides, and its value is undone in three passes: string escapes, quoting,
// then doubled percent signs. For example, `"/opt/My App/100%%" --hidden` gives `/opt/My
// App/100%`.
std::optional<std::string> autostart_entry_program(std::string_view text) {
  for (std::string_view raw : entry_lines(text)) {
    std::string_view line = trim_space(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim_space(line.substr(0, eq)) != "Exec") continue;
    // The string value's escapes first.
    std::string value;
    std::string_view v = trim_space(line.substr(eq + 1));
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash at the very end has nothing to escape and is kept. An escape without a meaning
      // of its own yields its second character, which is also how a doubled backslash becomes one.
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
    auto escaped = [&](size_t at) {
      return at < value.size() && std::string_view("\"`$\\").find(value[at]) != std::string_view::npos;
    };
    if (!value.empty() && value[0] == '"') {
      for (i = 1; i < value.size() && value[i] != '"'; ++i) {
        // Inside quotes a backslash goes away only before the four characters that need it;
        // elsewhere it is part of the name.
        if (value[i] == '\\' && escaped(i + 1)) ++i;
        program += value[i];
      }
    } else {
      while (i < value.size() && value[i] != ' ' && value[i] != '\t') program += value[i++];
    }
    std::string out;
    for (size_t j = 0; j < program.size(); ++j) {
      out += program[j];
      // Skips the second sign of a pair; a single % with its letter stays as written.
      if (program[j] == '%' && j + 1 < program.size() && program[j + 1] == '%') ++j;
    }
    return out;
  }
  return std::nullopt;
}

bool autostart_entry_starts(std::string_view text) {
  if (!autostart_entry_enabled(text)) return false;
  std::optional<std::string> program = autostart_entry_program(text);
  return program && program_runs(*program);
}

Result<bool> autostart_enabled(std::string_view app_name) {
  VM_TRY(std::optional<std::string> text, read_file_text(autostart_path(app_name)));
  // A missing file gives no text and reads as off, not as an error.
  return text && autostart_entry_starts(*text);
}

Status set_autostart(std::string_view app_name, bool enabled, std::string_view exe,
                     const std::vector<std::string>& args) {
  const std::string path = autostart_path(app_name);
  // Removal comes before the checks on `exe`, so the switch can be turned off even when the
  // program is gone.
  if (!enabled) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("remove " + path + ": " + std::strerror(errno));
    return {};
  }
  VM_TRY(std::string entry, autostart_entry(app_name, exe, args));
  // An entry that starts nothing would leave the switch off after the next login.
  if (!program_runs(std::string(exe)))
    return fail("write " + path + ": the program " + lossy_utf8(exe) + " is not an executable file");
  return write_file_atomic(path, entry);
}

bool autostart_needs_rewrite(std::string_view app_name) {
  Result<std::optional<std::string>> text = read_file_text(autostart_path(app_name));
  // An entry switched off by its text is left alone, since writing it again would turn autostart
  // back on.
  if (!text.ok() || !*text || !autostart_entry_enabled(**text)) return false;
  std::optional<std::string> program = autostart_entry_program(**text);
  return program && !program_runs(*program);
}

std::string launch_program() {
  if (std::optional<std::string> image = running_appimage()) return *image;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // The bare name passes program_runs, which leaves relative names to the login session's PATH.
  if (n <= 0) return "velmarin";
  // readlink adds no terminating NUL, so the length has to come from n.
  std::string exe(buf, static_cast<size_t>(n));
  // The kernel names a replaced or removed file so; the new program, if any, has the old path.
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st {};
  // Cut only when no file has the full name, so a program really called `x (deleted)` keeps its
  // path.
  if (ends_with(exe, kDeleted) && ::lstat(exe.c_str(), &st) != 0) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// Reading, writing and removing meet at one entry only when they pass the same app_name.
std::string autostart_path(std::string_view app_name) {
  return xdg_dir("XDG_CONFIG_HOME", ".config") + "/autostart/" + std::string(app_name) + ".desktop";
}

}  // namespace vm::shell
