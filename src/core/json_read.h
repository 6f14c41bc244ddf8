// Strict JSON reading on nlohmann-json. Integers must be JSON integers within the
// target's range (5.0, 1e2, "5" and 9223372036854775808 are refused for i64); an
// optional member is absent or null; unknown members are ignored by these helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vm::json {

using Value = nlohmann::json;

struct ParseOptions {
  bool reject_duplicate_keys = false;
  size_t max_depth = 128;
};

// Parses a whole JSON text (invalid UTF-8 inside strings is refused). Errors read like
// "expected value at line 1 column 1" / "duplicate key `a`".
Result<Value> parse(std::string_view text, ParseOptions options = {});

// A short description of a value for mismatch texts: "integer `5`", "floating point
// `5.0`", "string \"5\"", "null", "boolean `true`", "sequence", "map".
std::string describe(const Value& v);

// Conversions; a failure's text reads "invalid type: {describe}, expected {what}" or
// "invalid value: integer `{}`, expected {what}".
Result<int64_t> as_i64(const Value& v);
Result<uint64_t> as_u64(const Value& v);
Result<uint32_t> as_u32(const Value& v);
Result<double> as_f64(const Value& v);  // integers accepted
Result<bool> as_bool(const Value& v);
Result<std::string> as_string(const Value& v);

// Looks up a member of an object; nullptr when absent or when `obj` is no object.
const Value* member(const Value& obj, std::string_view key);
// True when the member is absent or null.
bool is_absent(const Value& obj, std::string_view key);

}  // namespace vm::json
