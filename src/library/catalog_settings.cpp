// The settings store and the settings the app reads from it.
#include "library/catalog.h"

#include "core/json_read.h"
#include "library/unicode_name.h"

namespace vm {

// Success with an empty optional means the key has no row; a database failure is an error.
// hw_accel_enabled depends on telling the two apart.
Result<std::optional<std::string>> config_get(db::Connection& c, std::string_view key) {
  VM_TRY(auto st, c.prepare("SELECT value FROM config WHERE key = ?1"));
  st.bind(1, key);
  VM_TRY(bool row, st.step());
  if (!row) return std::optional<std::string>{};
  VM_TRY(std::string value, st.get_text(0));
  return std::optional<std::string>{std::move(value)};
}

Status config_set(db::Connection& c, std::string_view key, std::string_view value) {
  // The upsert needs a unique constraint on key; a second write of a key replaces its value in
  // place.
  VM_TRY(auto st, c.prepare("INSERT INTO config (key, value) VALUES (?1, ?2) "
                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  st.bind(1, key).bind(2, value);
  return st.run();
}

// On unless stored as exactly "off": a missing row or "OFF" gives true, but a failed read gives
// false.
bool hw_accel_enabled(db::Connection& c) {
  auto v = config_get(c, "hw_accel");
  if (!v) return false;
  return !(*v && **v == "off");
}

const std::vector<std::string>& default_search_extensions() {
  static const std::vector<std::string> kDefault = {"mp4", "mkv", "avi", "mov", "webm",
                                                    "ts",  "m2ts", "wmv", "flv"};
  return kDefault;
}

// An unreadable, absent, malformed or empty list falls back to the defaults, so the result is
// never empty.
std::vector<std::string> search_extensions(db::Connection& c) {
  auto stored = config_get(c, "search_extensions");
  if (!stored || !*stored) return default_search_extensions();
  auto parsed = json::parse(**stored);
  if (!parsed || !parsed->is_array() || parsed->empty()) return default_search_extensions();
  std::vector<std::string> out;
  out.reserve(parsed->size());
  for (const auto& e : *parsed) {
    // One non-text entry discards the whole list: ["MP4", 3] gives the defaults, ["MP4"] gives
    // "mp4".
    if (!e.is_string()) return default_search_extensions();
    out.push_back(unicode_lower(e.get_ref<const std::string&>()));
  }
  return out;
}

}  // namespace vm
