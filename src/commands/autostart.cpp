/*
 * Writes, tests for and removes the desktop entry that starts the program at login. enable settles
 * the program path, gets the entry text from autostart_entry_text, which quotes the path through
 * desktop_exec_value, and then moves a finished file into place. Nothing about the entry is
 * cached, so each call works from what is on disk at that moment.
 */
#include "commands/autostart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/text.h"

namespace vm::commands {

namespace fs = std::filesystem;

namespace {

std::string config_home() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // An empty value fails this test too and falls through to HOME.
  if (xdg && xdg[0] == '/') return xdg;  // a relative value is invalid and ignored
  const char* home = getenv("HOME");
  return std::string(home ? home : "") + "/.config";
}

// Gives an empty string when the link cannot be read; desktop_exec_value refuses an empty path, so
// enable then fails before it touches the disk.
std::string running_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

Unexpected<Error> errno_error(const std::string& what) { return fail(what + ": " + std::strerror(errno)); }

}  // namespace

// Both escape levels are applied in one pass: /opt/a$b%c becomes "/opt/a\\$b%%c", with two
// backslashes before the dollar sign, and a single backslash in the path becomes four.
Result<std::string> desktop_exec_value(const std::string& program) {
  if (program.empty() || program[0] != '/') return fail("the program path is not absolute: " + program);
  std::string quoted = "\"";
  // The bytes are read as unsigned because a signed char would make those of a multi-byte
  // character negative, and the test below would take them for control characters.
  for (unsigned char c : program) {
    if (c < 0x20 || c == 0x7f) return fail("the program path holds a control character");
    switch (c) {
      // Inside a quoted argument these four need a backslash; a backslash itself is
      // then escaped once more because the value is a desktop-entry string.
      case '"': quoted += "\\\\\""; break;
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      default: quoted += static_cast<char>(c);
    }
  }
  if (!is_valid_utf8(program)) return fail("the program path is not valid UTF-8");
  quoted += '"';
  return quoted;
}

Result<std::string> autostart_entry_text(const std::string& app_name, const std::string& program,
                                         const std::string& comment) {
  VM_TRY(std::string exec, desktop_exec_value(program));
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + app_name + "\n";
  if (!comment.empty()) text += "Comment=" + comment + "\n";
  text += "Exec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

XdgAutostart::XdgAutostart(std::string app_name, std::string executable, std::string comment)
    : app_name_(std::move(app_name)), executable_(std::move(executable)), comment_(std::move(comment)) {}

std::string XdgAutostart::entry_path() const { return config_home() + "/autostart/" + app_name_ + ".desktop"; }

bool XdgAutostart::is_enabled() const {
  struct stat st{};
  // lstat does not follow links, so a symbolic link at this path counts as not enabled.
  return lstat(entry_path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status XdgAutostart::enable() const {
  std::string program = executable_.empty() ? running_executable() : executable_;
  VM_TRY(std::string text, autostart_entry_text(app_name_, program, comment_));
  std::string path = entry_path();
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return fail("create autostart directory: " + ec.message());

  // The temporary file sits in the target's directory, so the rename stays within one file system
  // and replaces an old entry in one step. mkostemp writes the chosen name back into tmp, which
  // the later unlink calls rely on.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno_error("create autostart entry");
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from what was accepted and retries
  // after a signal.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Built first, because close and unlink may overwrite errno.
      auto err = errno_error("write autostart entry");
      close(fd);
      unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // mkostemp creates the file readable and writable by its owner only.
  fchmod(fd, 0644);
  // A write error may surface only at close, so it is checked before the rename can replace a good
  // entry.
  if (close(fd) != 0) {
    auto err = errno_error("write autostart entry");
    unlink(tmp.c_str());
    return err;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errno_error("install autostart entry");
    unlink(tmp.c_str());
    return err;
  }
  return {};
}

Status XdgAutostart::disable() const {
  if (unlink(entry_path().c_str()) != 0 && errno != ENOENT) return errno_error("remove autostart entry");
  return {};
}

}  // namespace vm::commands
