// The real setup hook in this process, then desktop commands called from the main
// window's page through the bridge: a place added, the library refreshed, and
// query_movies answering the catalog's movies.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/json_read.h"
#include "gui_session.h"
#include "page_app.h"
#include "main/app_main.h"
#include "main/main_window.h"
#include "support/test_env.h"

namespace vm {
namespace {

using test::pump_until;

using test::started_app;

Result<std::string> js(shell::Shell& app, const std::string& body) { return test::page_js(app, body); }

// {ok, value} for the command's resolution or rejection.
json::Value call(shell::Shell& app, const std::string& name, const std::string& args) {
  Result<std::string> r = js(app, "try { return {ok: true, value: await __VELMARIN_BRIDGE__.invoke(\"" + name + "\", " +
                                      args + ")}; } catch (e) { return {ok: false, value: e}; }");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().outer());
  return r.ok() ? json::Value::parse(*r) : json::Value();
}

TEST(PageCommands, QueryMoviesAnswersTheCatalogsMovies) {
  VM_REQUIRE_GUI();
  shell::Shell* app = started_app();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(pump_until([&] {
    Result<std::string> r = js(*app, "return typeof window.__VELMARIN_BRIDGE__ === 'object';");
    return r.ok() && *r == "true";
  }, std::chrono::seconds(60)));

  std::string place = test::make_temp_dir("place");
  for (const char* f : {"Alpha.mp4", "Beta.mkv", "notes.txt"}) test::write_file(place + "/" + f, "");
  json::Value added = call(*app, "add_place", "{path: " + json::Value(place).dump() + "}");
  ASSERT_EQ(added["ok"], true) << added.dump();
  json::Value refreshed = call(*app, "refresh_library", "{}");
  ASSERT_EQ(refreshed["ok"], true) << refreshed.dump();

  struct C { const char* args; std::vector<std::string> titles; };
  const C cases[] = {
      {"{}", {"Alpha", "Beta"}},
      {"{query: {search: \"bet\"}}", {"Beta"}},
      {"{query: {search: \"zzz\"}}", {}},
  };
  for (const C& c : cases) {
    json::Value r = call(*app, "query_movies", c.args);
    ASSERT_EQ(r["ok"], true) << c.args << " " << r.dump();
    ASSERT_TRUE(r["value"].is_array()) << r.dump();
    std::vector<std::string> titles;
    for (const json::Value& m : r["value"]) {
      titles.push_back(m["title"].get<std::string>());
      EXPECT_EQ(m["path"].get<std::string>().rfind(place + "/", 0), 0u) << m.dump();
    }
    EXPECT_EQ(titles, c.titles) << c.args;
  }
}

// The page's start-at-login switch writes and reads the shell's entry: the program a
// login starts (an AppImage's own file) and the desktop's switches that turn it off.
TEST(PageCommands, StartAtLoginIsTheShellsEntry) {
  VM_REQUIRE_GUI();
  shell::Shell* app = started_app();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(pump_until([&] {
    Result<std::string> r = js(*app, "return typeof window.__VELMARIN_BRIDGE__ === 'object';");
    return r.ok() && *r == "true";
  }, std::chrono::seconds(60)));
  const std::string entry = std::string(getenv("XDG_CONFIG_HOME")) + "/autostart/Velmarin.desktop";
  // The image must exist: the switch shows an entry that would start something.
  const std::string image = test::make_temp_dir("images") + "/Velmarin.AppImage";
  test::write_file(image, "#!/bin/sh\n");
  std::filesystem::permissions(image, std::filesystem::perms::owner_all);
  setenv("APPIMAGE", image.c_str(), 1);
  json::Value on = call(*app, "set_auto_launch", "{enabled: true}");
  unsetenv("APPIMAGE");
  ASSERT_EQ(on["ok"], true) << on.dump();
  EXPECT_NE(test::read_file(entry).find("\nExec=\"" + image + "\"\n"), std::string::npos) << test::read_file(entry);
  EXPECT_EQ(call(*app, "is_auto_launch_enabled", "{}")["value"], true);
  test::write_file(entry, test::read_file(entry) + "Hidden=true\n");
  EXPECT_EQ(call(*app, "is_auto_launch_enabled", "{}")["value"], false) << "the desktop turned it off";
  ASSERT_EQ(call(*app, "set_auto_launch", "{enabled: false}")["ok"], true);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace vm
