// Reading device replies into records: a record is a JSON object, or an array of its
// members' values in declared order. Unknown members are ignored; a known member given
// twice, a missing required member, a wrong type or a number outside its width fail with
// Json and a text naming it ("missing field `volume`", "duplicate field `type`",
// "invalid length 3, expected struct Status with 4 elements").
#pragma once

#include <cstdint>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "castv2/error.h"

namespace vm::castv2 {

using JsonValue = nlohmann::json;

// The names of members given twice, per object of a parsed document (keyed by the
// object's member table, which moves with the document's values).
using JsonDuplicates = std::unordered_map<const JsonValue::object_t*, std::vector<std::string>>;

// A parsed reply with its duplicated member names.
struct JsonDoc {
  JsonValue value;
  JsonDuplicates duplicates;
};

// Fails with Json on a syntax error, or "recursion limit exceeded" as soon as the nesting
// goes deeper than 128 (the rest is not parsed).
CastResult<JsonDoc> parse_json_doc(std::string_view text);

// Each reader takes the value and its JSON pointer within the document.
struct JsonAt {
  const JsonDoc& doc;
  const JsonValue& value;
  std::string path;
};

CastResult<uint32_t> read_u32(const JsonAt& at);
CastResult<uint16_t> read_u16(const JsonAt& at);
CastResult<int32_t> read_i32(const JsonAt& at);
CastResult<float> read_f32(const JsonAt& at);
CastResult<double> read_f64(const JsonAt& at);
CastResult<bool> read_bool(const JsonAt& at);
CastResult<std::string> read_string(const JsonAt& at);

class RecordReader {
 public:
  // Opens `at` as the record `name` with the given members. `allow_array` admits the
  // array form ("struct {name} with {n} elements").
  static CastResult<RecordReader> open(const JsonAt& at, std::string_view name,
                                       std::vector<std::string_view> members, bool allow_array = true);

  // A required member: missing (or a too-short array) fails.
  template <class Read>
  auto required(size_t i, Read read) const -> decltype(read(std::declval<const JsonAt&>())) {
    const JsonValue* v = get(i);
    if (!v) return cast_fail(CastErrorKind::Json, "missing field `" + std::string(members_[i]) + "`");
    return read(JsonAt{doc_, *v, child_path(i)});
  }

  // An optional member: absent or null gives nullopt.
  template <class Read>
  auto optional(size_t i, Read read) const
      -> CastResult<std::optional<std::remove_cvref_t<decltype(*read(std::declval<const JsonAt&>()))>>> {
    using T = std::remove_cvref_t<decltype(*read(std::declval<const JsonAt&>()))>;
    const JsonValue* v = get(i);
    if (!v || v->is_null()) return std::optional<T>();
    VM_TRY(T value, read(JsonAt{doc_, *v, child_path(i)}));
    return std::optional<T>(std::move(value));
  }

  // A member with a default when absent; null is read (and normally refused).
  template <class Read, class T>
  auto with_default(size_t i, Read read, T fallback) const -> decltype(read(std::declval<const JsonAt&>())) {
    const JsonValue* v = get(i);
    if (!v) return fallback;
    return read(JsonAt{doc_, *v, child_path(i)});
  }

 private:
  RecordReader(const JsonDoc& doc, const JsonValue& value, std::string path,
               std::vector<std::string_view> members)
      : doc_(doc), value_(value), path_(std::move(path)), members_(std::move(members)) {}
  const JsonValue* get(size_t i) const;
  std::string child_path(size_t i) const;

  const JsonDoc& doc_;
  const JsonValue& value_;
  std::string path_;
  std::vector<std::string_view> members_;
};

Unexpected<CastClientError> list_type_error(const JsonValue& v);
std::string element_path(const std::string& list_path, size_t index);

// A JSON array read element by element.
template <class Read>
auto read_list(const JsonAt& at, Read read)
    -> CastResult<std::vector<std::remove_cvref_t<decltype(*read(std::declval<const JsonAt&>()))>>> {
  using T = std::remove_cvref_t<decltype(*read(std::declval<const JsonAt&>()))>;
  if (!at.value.is_array()) return list_type_error(at.value);
  std::vector<T> out;
  out.reserve(at.value.size());
  for (size_t i = 0; i < at.value.size(); ++i) {
    VM_TRY(T item, read(JsonAt{at.doc, at.value[i], element_path(at.path, i)}));
    out.push_back(std::move(item));
  }
  return out;
}

// The reply type: the member "type" of an object when it is a text, else "".
std::string reply_type(const JsonValue& v);

}  // namespace vm::castv2
