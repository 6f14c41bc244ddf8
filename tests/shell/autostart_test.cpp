// Start at login: the entry as a desktop reads it, and the facility's switches.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/subprocess.h"
#include "shell/autostart.h"
#include "support/test_env.h"

namespace vm::shell {
namespace {

// What a desktop does with the Exec value: the key-file string unescape, then the
// shell-style split. The program must come back unchanged, alone.
std::vector<std::string> launched_argv(const std::string& entry) {
  std::vector<std::string> out;
  GKeyFile* kf = g_key_file_new();
  if (g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr)) {
      gchar** argv = nullptr;
      if (g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
        for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
        g_strfreev(argv);
      }
      g_free(exec);
    }
  }
  g_key_file_free(kf);
  return out;
}

// An executable file at `path` (parents made), as a package installs one.
void install_program(const std::string& path, const std::string& text = "#!/bin/sh\nexit 0\n") {
  vm::test::write_file(path, text);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

std::string self_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(Autostart, ExecValueSurvivesTheDesktopsParsing) {
  const char* programs[] = {
      "/opt/Velmarin App/bin/velmarin", "/home/a/My \"quoted\" dir/velmarin", "/srv/$HOME/`x`/velmarin",
      "/srv/back\\slash/velmarin",      "/srv/100%/velmarin",                  "/srv/it's; rm -rf ~ &/velmarin",
      "/srv/ünïcode/velmarin",
  };
  for (const char* p : programs) {
    auto text = autostart_entry("Velmarin", p, {});
    ASSERT_TRUE(text.ok()) << p;
    std::string exec_line = text->substr(text->find("Exec="));
    if (std::string_view(p).find('%') != std::string_view::npos) {
      // %% is a field-code escape that the launcher, not the shell split, undoes
      EXPECT_NE(exec_line.find("%%"), std::string::npos) << p;
      EXPECT_EQ(autostart_entry_program(*text), p) << *text;
      continue;
    }
    EXPECT_EQ(launched_argv(*text), std::vector<std::string>{p}) << *text;
    EXPECT_EQ(autostart_entry_program(*text), p) << *text;
  }
}

TEST(Autostart, RefusesPathsAnEntryCannotCarry) {
  for (const char* p : {"", "velmarin", "./velmarin", "/opt/new\nline/velmarin", "/opt/tab\there", "/opt/\xff/velmarin"})
    EXPECT_FALSE(autostart_entry("Velmarin", p, {}).ok()) << p;
}

TEST(Autostart, EnableTwiceDisableWhenAbsentAndValidate) {
  VM_REQUIRE_PROGRAM("desktop-file-validate");
  const std::string config = vm::test::make_temp_dir("config with space");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const std::string program = vm::test::make_temp_dir("opt") + "/Velmarin App/bin/velmarin";
  install_program(program);
  const std::string entry = config + "/autostart/velmarin.desktop";
  EXPECT_EQ(autostart_path("velmarin"), entry);

  EXPECT_EQ(autostart_enabled("velmarin").value_or(true), false);
  EXPECT_TRUE(set_autostart("velmarin", false, program).ok()) << "disabling when absent is no error";
  ASSERT_TRUE(set_autostart("velmarin", true, program).ok());
  ASSERT_TRUE(set_autostart("velmarin", true, program).ok()) << "enabling twice is no error";
  EXPECT_EQ(autostart_enabled("velmarin").value_or(false), true);

  auto check = run_process({"desktop-file-validate", entry});
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE(check->success()) << check->output;
  EXPECT_EQ(check->output, "") << "warnings or hints from the validator";
  EXPECT_EQ(launched_argv(vm::test::read_file(entry)), std::vector<std::string>{program});
  // no temporary file is left beside the entry
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(config + "/autostart")) ++files;
  EXPECT_EQ(files, 1u);

  // The desktop's own switches in the entry turn it off.
  for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    vm::test::write_file(entry, vm::test::read_file(entry) + off);
    EXPECT_EQ(autostart_enabled("velmarin").value_or(true), false) << off;
    ASSERT_TRUE(set_autostart("velmarin", true, program).ok());
  }
  ASSERT_TRUE(set_autostart("velmarin", false, program).ok());
  EXPECT_EQ(autostart_enabled("velmarin").value_or(true), false);
  EXPECT_TRUE(set_autostart("velmarin", false, program).ok());
}

TEST(Autostart, UnwritableConfigHomeIsAnError) {
  const std::string config = vm::test::make_temp_dir("cfg");
  vm::test::write_file(config + "/autostart", "a file where the directory should be");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  auto r = set_autostart("velmarin", true, self_exe());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().outer().find("autostart"), std::string::npos) << r.error().outer();
  EXPECT_EQ(autostart_enabled("velmarin").value_or(true), false);
}

// The switch shows whether a login would start something, and the start of the program
// writes again an entry that is on but names a program that is gone.
TEST(Autostart, AnEntryNamingAMissingProgramIsOffAndRewrittenAtStart) {
  const std::string config = vm::test::make_temp_dir("cfg");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const std::string dir = vm::test::make_temp_dir("usr bin");
  const std::string program = dir + "/velmarin";
  install_program(program);
  vm::test::write_file(dir + "/not-executable", "data");
  const std::string entry = autostart_path("velmarin");
  struct Case {
    const char* name;
    std::string text;  // the entry; empty: none
    bool enabled;
    bool rewrite;
  };
  auto with_exec = [](const std::string& exe, const std::string& extra = "") {
    return autostart_entry("velmarin", exe, {}).value() + extra;
  };
  const Case cases[] = {
      {"the program exists", with_exec(program), true, false},
      {"the program file was replaced", with_exec(program + " (deleted)"), false, true},
      {"the program was removed", with_exec(dir + "/gone/velmarin"), false, true},
      {"not executable", with_exec(dir + "/not-executable"), false, true},
      {"the desktop turned it off", with_exec(dir + "/gone/velmarin", "Hidden=true\n"), false, false},
      {"a name for the session's PATH", "[Desktop Entry]\nType=Application\nName=v\nExec=velmarin --x\n", true, false},
      {"no Exec", "[Desktop Entry]\nType=Application\nName=v\n", false, false},
      {"no entry", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(entry);
    if (!c.text.empty()) vm::test::write_file(entry, c.text);
    EXPECT_EQ(autostart_enabled("velmarin").value_or(!c.enabled), c.enabled);
    EXPECT_EQ(autostart_needs_rewrite("velmarin"), c.rewrite);
    if (!c.rewrite) continue;
    // What the start does: the entry again, for the program now running.
    ASSERT_TRUE(set_autostart("velmarin", true, launch_program()).ok());
    EXPECT_EQ(autostart_entry_program(vm::test::read_file(entry)), self_exe());
    EXPECT_TRUE(autostart_enabled("velmarin").value_or(false));
    EXPECT_FALSE(autostart_needs_rewrite("velmarin"));
  }
  // Enabling never writes an entry that starts nothing.
  std::filesystem::remove(entry);
  auto r = set_autostart("velmarin", true, dir + "/gone/velmarin");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outer(), "write " + entry + ": the program " + dir + "/gone/velmarin is not an executable file");
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// An upgrade renames a new program file over the running one (the package manager, or
// the updater before the restart it asks for); the switch turned on after that must
// name the program by a path that a login can start. Run in a child: its own program
// file is the one replaced.
TEST(Autostart, ProgramReplacedWhileRunningThenSwitchedOn) {
  if (const char* child_config = getenv("VELMARIN_AUTOSTART_CHILD_CONFIG")) {
    setenv("XDG_CONFIG_HOME", child_config, 1);
    const char* image = getenv("APPIMAGE");
    std::string replaced = image ? image : self_exe();
    install_program(replaced + ".new", "#!/bin/sh\necho new version\n");
    ASSERT_EQ(::rename((replaced + ".new").c_str(), replaced.c_str()), 0);
    if (!image) {
      EXPECT_EQ(self_exe(), replaced + " (deleted)");
    }
    Status on = set_autostart("velmarin", true, launch_program());
    ASSERT_TRUE(on.ok()) << on.error().chain();
    return;
  }
  struct Case {
    const char* name;
    bool appimage;
  };
  for (const Case c : {Case{"installed executable", false}, Case{"AppImage", true}}) {
    SCOPED_TRACE(c.name);
    const std::string config = vm::test::make_temp_dir("cfg");
    const std::string dir = vm::test::make_temp_dir("install dir");
    const std::string exe = dir + "/velmarin";
    std::error_code ec;
    std::filesystem::copy_file(self_exe(), exe, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    const std::string image = dir + "/Velmarin.AppImage";
    if (c.appimage) install_program(image, "#!/bin/sh\necho old version\n");
    std::vector<std::string> argv = {"env", c.appimage ? "APPIMAGE=" + image : "--unset=APPIMAGE",
                                     "VELMARIN_AUTOSTART_CHILD_CONFIG=" + config, exe,
                                     "--gtest_filter=Autostart.ProgramReplacedWhileRunningThenSwitchedOn"};
    auto run = run_process(argv, {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(run.ok()) << run.error().chain();
    EXPECT_TRUE(run->success()) << run->output;
    EXPECT_NE(run->output.find("[  PASSED  ] 1 test"), std::string::npos) << run->output;

    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const std::string text = vm::test::read_file(config + "/autostart/velmarin.desktop");
    const std::string program = c.appimage ? image : exe;
    EXPECT_EQ(launched_argv(text), std::vector<std::string>{program}) << text;
    EXPECT_EQ(vm::test::read_file(program), "#!/bin/sh\necho new version\n") << "the program a login starts";
    EXPECT_TRUE(autostart_enabled("velmarin").value_or(false)) << text;
  }
}

}  // namespace
}  // namespace vm::shell
