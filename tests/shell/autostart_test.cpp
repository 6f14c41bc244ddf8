// Start at login: the entry as a desktop reads it, and the facility's switches.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/subprocess.h"
#include "shell/desktop_entries.h"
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
      continue;
    }
    EXPECT_EQ(launched_argv(*text), std::vector<std::string>{p}) << *text;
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
  const std::string program = "/opt/Velmarin App/bin/velmarin";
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
  auto r = set_autostart("velmarin", true, "/usr/bin/velmarin");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().outer().find("autostart"), std::string::npos) << r.error().outer();
  EXPECT_EQ(autostart_enabled("velmarin").value_or(true), false);
}

}  // namespace
}  // namespace vm::shell
