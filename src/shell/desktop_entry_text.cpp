/*
 * Turns values into the parts of a desktop entry and refuses those that would break its format.
 * exec_line checks the program path, then sends it and each argument through exec_argument and
 * joins them with blanks. xdg_dir reads the environment at each call, and entry_lines returns
 * views that live no longer than the text they were cut from.
 */
#include "shell/desktop_entry_text.h"

#include <cstdlib>

#include "core/text.h"

namespace vm::shell {

std::string xdg_dir(const char* var, const char* fallback_below_home) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/" + fallback_below_home;
}

std::vector<std::string_view> entry_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Stepping past the '\n' means a final one adds no empty line.
    start = end + 1;
  }
  return lines;
}

Result<std::string> exec_line(std::string_view exe, const std::vector<std::string>& args, std::string_view tail) {
  // A desktop entry is UTF-8 text, and a login starts no program by a relative name.
  if (exe.empty() || exe.front() != '/') return fail("the program path is not absolute: " + lossy_utf8(exe));
  // As plain char, UTF-8 bytes from 0x80 up could be negative and pass for control characters.
  for (unsigned char c : exe)
    if (c < 0x20 || c == 0x7f) return fail("the program path holds a control character");
  if (!is_valid_utf8(exe)) return fail("the program path is not valid UTF-8");
  VM_TRY(std::string line, exec_argument(exe));
  for (const std::string& a : args) {
    VM_TRY(std::string q, exec_argument(a));
    line += ' ' + q;
  }
  if (!tail.empty()) line += ' ' + std::string(tail);
  return line;
}

Result<std::string> entry_value(std::string_view v) {
  if (v.find('\n') != std::string_view::npos || v.find('\r') != std::string_view::npos)
    return fail("line break in desktop entry value");
  return std::string(v);
}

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
  // Doubling comes after quoting, so the backslashes added above are doubled too: $ becomes \$ and
  // then \\$.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vm::shell
