/*
 * Turns JSON text into nlohmann values and single values into C++ types, reporting trouble as a
 * Result failure instead of an exception. parse reads the whole text first and applies its own
 * depth and duplicate-key rules afterwards. The conversions then take one value each, and their
 * mismatch texts are built on describe.
 */
#include "core/json_read.h"

#include <limits>
#include <set>
#include <vector>

#include "core/json_writer.h"

namespace vm::json {

namespace {

std::string parse_error_text(const nlohmann::json::parse_error& e) {
  // nlohmann's what() is "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  std::string w = e.what();
  // Cuts the bracketed exception id, so the text starts at "parse error at line"; a text without
  // "] " is kept whole.
  auto pos = w.find("] ");
  return pos == std::string::npos ? w : w.substr(pos + 2);
}

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions options) {
  // One set of names per open object, innermost last, so {"a":{"a":1}} passes while {"a":1,"a":2}
  // is a duplicate.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  bool too_deep = false;
  // Returns true throughout because false would make the library drop the element; violations are
  // only noted here. With max_depth 128, depth 127 still passes and depth 128 sets too_deep.
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, Value& parsed) {
    using E = nlohmann::json::parse_event_t;
    // `depth` counts the containers around the event: an object or array opened at
    // depth d is the (d+1)-th level.
    if ((event == E::object_start || event == E::array_start) && static_cast<size_t>(depth) + 1 > options.max_depth)
      too_deep = true;
    if (!options.reject_duplicate_keys) return true;
    switch (event) {
      case E::object_start: keys.emplace_back(); break;
      case E::object_end: if (!keys.empty()) keys.pop_back(); break;
      case E::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  try {
    Value v = Value::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    // Reached only when the syntax was valid, so a syntax error is reported before either rule,
    // and depth before duplicates.
    if (too_deep) return fail("recursion limit exceeded");
    if (!duplicate.empty()) return fail("duplicate key `" + duplicate + "`");
    return v;
  } catch (const nlohmann::json::parse_error& e) {
    return fail(parse_error_text(e));
  } catch (const std::exception& e) {
    // Other library errors, such as a number too large for a double, keep their full text.
    return fail(std::string(e.what()));
  }
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + format_double(v.get<double>()) + "`";
    case Value::value_t::string: return "string " + quote(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

Unexpected<Error> type_error(const Value& v, std::string_view what) {
  return fail("invalid type: " + describe(v) + ", expected " + std::string(what));
}
Unexpected<Error> value_error(const Value& v, std::string_view what) {
  return fail("invalid value: " + describe(v) + ", expected " + std::string(what));
}

}  // namespace

Result<int64_t> as_i64(const Value& v) {
  // is_number_integer() is also true for unsigned values, hence the second test. The parser stores
  // 5 as unsigned and -5 as signed, so both branches are needed.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 still fits; one more would turn negative in the cast below.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return value_error(v, "i64");
    return static_cast<int64_t>(u);
  }
  return type_error(v, "i64");
}

Result<uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    // A signed value may still be non-negative when it was built in code rather than parsed.
    int64_t i = v.get<int64_t>();
    if (i < 0) return value_error(v, "u64");
    return static_cast<uint64_t>(i);
  }
  return type_error(v, "u64");
}

Result<uint32_t> as_u32(const Value& v) {
  auto u = as_u64(v);
  if (!u) {
    // Rewords the as_u64 failure for the narrower type: -1 is an integer, so it is an invalid
    // value, while "5" is an invalid type.
    if (v.is_number_integer()) return value_error(v, "u32");
    return type_error(v, "u32");
  }
  if (*u > std::numeric_limits<uint32_t>::max()) return value_error(v, "u32");
  return static_cast<uint32_t>(*u);
}

Result<double> as_f64(const Value& v) {
  if (v.is_number_float()) return v.get<double>();
  // Integers beyond 2^53 may be rounded to the nearest double.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return type_error(v, "f64");
}

Result<bool> as_bool(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  return type_error(v, "a boolean");
}

Result<std::string> as_string(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return type_error(v, "a string");
}

// The pointer refers into `obj`, so it must not outlive it or the member's removal.
const Value* member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool is_absent(const Value& obj, std::string_view key) {
  const Value* m = member(obj, key);
  return m == nullptr || m->is_null();
}

}  // namespace vm::json
