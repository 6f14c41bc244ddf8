/*
 * Drives the autostart switch through the dispatcher against a throwaway configuration directory,
 * as one chain of steps in which an answer depends on the writes before it. The end makes that
 * directory unusable and expects the failure back as a rejection.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/subprocess.h"
#include "harness.h"
#include "support/test_env.h"

namespace vm::commands::test {
namespace {

TEST(CommandAutostart, ThroughTheCommands) {
  const std::string config = vm::test::make_temp_dir("xdg");
  // Set before the harness starts its threads, because changing the environment while other
  // threads may read it is not safe.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  Harness h;
  // The switch shows an entry that would start something: the program must exist.
  h.shell->program = vm::test::make_temp_dir("opt") + "/Velmarin App/velmarin";
  vm::test::write_file(h.shell->program, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(h.shell->program.c_str(), 0755), 0);
  struct Step {
    const char* name;
    const char* args;
    std::string expected;
  };
  // Enabling twice still reads as enabled, and the integer 1 is refused without changing the
  // switch.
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
  // With a plain file at the configuration path, no entry can be created below it, not even by
  // root.
  vm::test::write_file(config, "not a directory");
  auto a = h.call("set_auto_launch", std::string("{\"enabled\":true}"));
  EXPECT_EQ(a.kind, Answer::Kind::Rejected);
  EXPECT_NE(a.json.find("autostart"), std::string::npos) << a.json;
}

}  // namespace
}  // namespace vm::commands::test
