/*
 * Checks the key and value store of the catalog and the two settings read through it. The readers
 * hw_accel_enabled and search_extensions return a plain value instead of a result, so the tests
 * fix what they answer for missing, odd or null entries.
 */
#include "library/catalog.h"

#include <gtest/gtest.h>

#include "catalog_fixture.h"

namespace vm {
namespace {

using test::CatalogTest;
using test::exec_ok;

TEST_F(CatalogTest, ConfigStoreAndTheTranscodeSwitch) {
  auto none = config_get(c, "never");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(hw_accel_enabled(c));

  struct Case {
    const char* value;
    bool enabled;
  };
  // Only the exact text "off" disables it; other case, blanks or an empty value leave it on.
  const Case cases[] = {{"off", false}, {"on", true}, {"OFF", true}, {"", true}, {" off", true}};
  for (const auto& tc : cases) {
    ASSERT_TRUE(config_set(c, "hw_accel", tc.value).ok());
    auto v = config_get(c, "hw_accel");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, std::optional<std::string>(tc.value));
    EXPECT_EQ(hw_accel_enabled(c), tc.enabled) << "'" << tc.value << "'";
  }
  // A null value is a read error, unlike a missing key, and here the switch answers off.
  exec_ok(c, "UPDATE config SET value = NULL WHERE key = 'hw_accel'");
  EXPECT_FALSE(config_get(c, "hw_accel").ok());
  EXPECT_FALSE(hw_accel_enabled(c));
}

TEST_F(CatalogTest, SearchExtensionsFallBackToDefaults) {
  const std::vector<std::string> defaults = {"mp4", "mkv", "avi", "mov", "webm", "ts", "m2ts", "wmv", "flv"};
  EXPECT_EQ(search_extensions(c), defaults);
  struct Case {
    const char* stored;  // nullptr: SQL NULL
    std::vector<std::string> result;
  };
  // A usable list is lowercased, É included, but dots and empty entries stay. An empty list, a
  // non-array or one non-text entry discards it all.
  const std::vector<Case> cases = {
      {R"(["MKV"])", {"mkv"}},
      {R"(["ÉXT", ".Mp4", ""])", {"éxt", ".mp4", ""}},
      {"[]", defaults},
      {"mkv", defaults},
      {R"(["mkv", 3])", defaults},
      {R"({"a":"mkv"})", defaults},
      {nullptr, defaults},
  };
  for (const auto& tc : cases) {
    exec_ok(c, "DELETE FROM config");
    auto st = c.prepare("INSERT INTO config (key, value) VALUES ('search_extensions', ?1)");
    ASSERT_TRUE(st.ok());
    if (tc.stored) st->bind(1, tc.stored);
    else st->bind_null(1);
    ASSERT_TRUE(st->run().ok());
    EXPECT_EQ(search_extensions(c), tc.result) << (tc.stored ? tc.stored : "NULL");
  }
}

}  // namespace
}  // namespace vm
