#include "commands/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/subprocess.h"
#include "harness.h"
#include "support/test_env.h"

namespace vm::commands::test {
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

TEST(CommandAutostart, ExecValueSurvivesTheDesktopsParsing) {
  const char* programs[] = {
      "/opt/Velmarin App/bin/velmarin", "/home/a/My \"quoted\" dir/velmarin", "/srv/$HOME/`x`/velmarin",
      "/srv/back\\slash/velmarin",      "/srv/100%/velmarin",                  "/srv/it's; rm -rf ~ &/velmarin",
      "/srv/ünïcode/velmarin",
  };
  for (const char* p : programs) {
    auto text = autostart_entry_text("Velmarin", p, "local media library");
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

TEST(CommandAutostart, RefusesPathsAnEntryCannotCarry) {
  for (const char* p : {"", "velmarin", "./velmarin", "/opt/new\nline/velmarin", "/opt/tab\there"})
    EXPECT_FALSE(desktop_exec_value(p).ok()) << p;
  EXPECT_FALSE(desktop_exec_value("/opt/\xff/velmarin").ok());
}

TEST(CommandAutostart, EnableTwiceDisableWhenAbsentAndValidate) {
  VM_REQUIRE_PROGRAM("desktop-file-validate");
  const std::string config = vm::test::make_temp_dir("config with space");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  XdgAutostart autostart("velmarin", "/opt/Velmarin App/bin/velmarin", "local media library + cast to TV");
  EXPECT_EQ(autostart.entry_path(), config + "/autostart/velmarin.desktop");

  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(autostart.disable().ok()) << "disabling when absent is no error";
  ASSERT_TRUE(autostart.enable().ok());
  ASSERT_TRUE(autostart.enable().ok()) << "enabling twice is no error";
  EXPECT_TRUE(autostart.is_enabled());

  auto check = run_process({"desktop-file-validate", autostart.entry_path()});
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE(check->success()) << check->output;
  EXPECT_EQ(check->output, "") << "warnings or hints from the validator";
  EXPECT_EQ(launched_argv(vm::test::read_file(autostart.entry_path())),
            std::vector<std::string>{"/opt/Velmarin App/bin/velmarin"});
  // no temporary file is left beside the entry
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(config + "/autostart")) ++files;
  EXPECT_EQ(files, 1u);

  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(autostart.disable().ok());
}

TEST(CommandAutostart, UnwritableConfigHomeIsAnError) {
  const std::string config = vm::test::make_temp_dir("cfg");
  vm::test::write_file(config + "/autostart", "a file where the directory should be");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  XdgAutostart autostart("velmarin", "/usr/bin/velmarin");
  auto r = autostart.enable();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().outer().find("autostart"), std::string::npos) << r.error().outer();
  EXPECT_FALSE(autostart.is_enabled());
}

TEST(CommandAutostart, ThroughTheCommands) {
  const std::string config = vm::test::make_temp_dir("xdg");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  Harness h;
  struct Step {
    const char* name;
    const char* args;
    std::string expected;
  };
  const Step steps[] = {
      {"is_auto_launch_enabled", "{}", resolved("false")},
      {"set_auto_launch", "{\"enabled\":false}", resolved("null")},
      {"set_auto_launch", "{\"enabled\":true}", resolved("null")},
      {"set_auto_launch", "{\"enabled\":true}", resolved("null")},
      {"is_auto_launch_enabled", "{}", resolved("true")},
      {"set_auto_launch", "{\"enabled\":1}",
       rejected("\"invalid args `enabled` for command `set_auto_launch`: invalid type: integer `1`, expected a "
                "boolean\"")},
      {"is_auto_launch_enabled", "{}", resolved("true")},
      {"set_auto_launch", "{\"enabled\":false}", resolved("null")},
      {"is_auto_launch_enabled", "{}", resolved("false")},
  };
  for (const auto& s : steps) EXPECT_EQ(show(h.call(s.name, std::string(s.args))), s.expected) << s.name << s.args;
  std::filesystem::remove_all(config);
  vm::test::write_file(config, "not a directory");
  auto a = h.call("set_auto_launch", std::string("{\"enabled\":true}"));
  EXPECT_EQ(a.kind, Answer::Kind::Rejected);
  EXPECT_NE(a.json.find("autostart"), std::string::npos) << a.json;
}

}  // namespace
}  // namespace vm::commands::test
