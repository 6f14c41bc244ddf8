/*
 * Parses JSON into a document that also remembers repeated member names, and reads typed values
 * from it with uniform error texts. During the parse a DuplicateTracker listens to the parser's
 * events, and its table is stored beside the value. RecordReader::open finds an object's repeats
 * in that table by address, so both must come from the same parse. The typed readers check the
 * JSON type, and the integer ones the range as well; failures come back as Json errors.
 */
#include "castv2/json_record.h"

#include <limits>
#include <unordered_set>

#include "castv2/json_float.h"
#include "core/json_read.h"
#include "core/text.h"

namespace vm::castv2 {

namespace {

constexpr size_t kMaxDepth = 128;

Unexpected<CastClientError> json_fail(std::string text) {
  return cast_fail(CastErrorKind::Json, std::move(text));
}

// Escapes a name for a JSON Pointer path: "a/b~c" becomes "a~1b~0c". Going character by character
// keeps the "~" of one replacement from being escaped again.
std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out.push_back(c);
  }
  return out;
}

// Follows the parser's events to learn, per object, which member names came twice:
// nlohmann keeps only the last value, so the reader could not tell otherwise. An object
// is known by its member table, which stays in place while the parser moves the value
// into its parent; nothing of its position in the document is kept.
class DuplicateTracker {
 public:
  // The nesting went past the limit: the parse stops here.
  struct TooDeep {};

  void on_event(nlohmann::json::parse_event_t event, JsonValue& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // There is one frame per open array or object, so 128 levels pass and opening the 129th
        // stops the parse.
        if (frames_.size() >= kMaxDepth) throw TooDeep{};
        // Arrays have no names to track, but they need a frame to count towards the depth and to
        // match the pop at their end.
        frames_.emplace_back();
        break;
      case E::key: {
        Frame& f = frames_.back();
        const std::string& key = parsed.get_ref<const std::string&>();
        // The first insert fails once a name has been seen, and the second succeeds only at its
        // first repeat: the keys a, b, a, a leave just one "a" in `order`.
        if (!f.keys.insert(key).second && f.dups.insert(key).second) f.order.push_back(key);
        break;
      }
      case E::object_end:
        // Only objects with repeats get an entry, so a lookup that finds nothing means that all
        // names were unique.
        if (!frames_.back().order.empty())
          found[parsed.get_ptr<const JsonValue::object_t*>()] = std::move(frames_.back().order);
        frames_.pop_back();
        break;
      case E::array_end: frames_.pop_back(); break;
      case E::value: break;
    }
  }

  JsonDuplicates found;

 private:
  struct Frame {
    std::unordered_set<std::string> keys;
    std::unordered_set<std::string> dups;
    std::vector<std::string> order;  // each duplicated name once, as met
  };
  std::vector<Frame> frames_;
};

Unexpected<CastClientError> type_error(const JsonValue& v, std::string_view expected) {
  return json_fail("invalid type: " + json::describe(v) + ", expected " + std::string(expected));
}
Unexpected<CastClientError> value_error(const JsonValue& v, std::string_view expected) {
  return json_fail("invalid value: " + json::describe(v) + ", expected " + std::string(expected));
}

// An integer member within [lo, hi]; the width name goes into the error text.
CastResult<int64_t> read_integer(const JsonValue& v, int64_t lo, int64_t hi, std::string_view width) {
  // The unsigned case comes first because nlohmann also counts unsigned values as integers, and
  // reading a very large one as int64_t would change its value. `lo` needs no test here as long as
  // it is not above zero, which holds for the callers. For a u16, 70000 exceeds 65535 and fails.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return value_error(v, width);
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return value_error(v, width);
    return i;
  }
  // Numbers with a fraction or exponent end up here too, so 5.0 is refused as an integer.
  return type_error(v, width);
}

}  // namespace

CastResult<JsonDoc> parse_json_doc(std::string_view text) {
  DuplicateTracker tracker;
  auto callback = [&](int, nlohmann::json::parse_event_t event, JsonValue& parsed) {
    tracker.on_event(event, parsed);
    // Returning true keeps every value; the tracker watches the parse and filters nothing.
    return true;
  };
  try {
    JsonDoc doc;
    doc.value = JsonValue::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
    // The table is keyed by addresses inside `doc.value`. Moving the document keeps them valid,
    // but a copy would have new objects that the table does not know.
    doc.duplicates = std::move(tracker.found);
    return doc;
  } catch (const DuplicateTracker::TooDeep&) {
    return json_fail("recursion limit exceeded");
  } catch (const nlohmann::json::exception& e) {
    std::string w = e.what();
    // Library messages start with a tag such as "[json.exception.parse_error.101] "; only the text
    // after it is kept.
    auto pos = w.find("] ");
    return json_fail(pos == std::string::npos ? w : w.substr(pos + 2));
  } catch (const std::exception& e) {
    return json_fail(e.what());
  }
}

CastResult<uint32_t> read_u32(const JsonAt& at) {
  VM_TRY(int64_t v, read_integer(at.value, 0, std::numeric_limits<uint32_t>::max(), "u32"));
  return static_cast<uint32_t>(v);
}

CastResult<uint16_t> read_u16(const JsonAt& at) {
  VM_TRY(int64_t v, read_integer(at.value, 0, std::numeric_limits<uint16_t>::max(), "u16"));
  return static_cast<uint16_t>(v);
}

CastResult<int32_t> read_i32(const JsonAt& at) {
  VM_TRY(int64_t v, read_integer(at.value, std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<int32_t>::max(), "i32"));
  return static_cast<int32_t>(v);
}

// Integers are accepted as well; those beyond 2^53 may be rounded to the nearest double.
CastResult<double> read_f64(const JsonAt& at) {
  if (!at.value.is_number()) return type_error(at.value, "f64");
  if (at.value.is_number_unsigned()) return static_cast<double>(at.value.get<uint64_t>());
  if (at.value.is_number_integer()) return static_cast<double>(at.value.get<int64_t>());
  return at.value.get<double>();
}

CastResult<float> read_f32(const JsonAt& at) {
  if (!at.value.is_number()) return type_error(at.value, "f32");
  VM_TRY(double d, read_f64(at));
  // A number too large for a float becomes an infinity here, not an error: 1e300 reads as
  // infinity.
  return to_f32(d);
}

CastResult<bool> read_bool(const JsonAt& at) {
  if (!at.value.is_boolean()) return type_error(at.value, "a boolean");
  return at.value.get<bool>();
}

CastResult<std::string> read_string(const JsonAt& at) {
  if (!at.value.is_string()) return type_error(at.value, "a string");
  return at.value.get<std::string>();
}

Unexpected<CastClientError> list_type_error(const JsonValue& v) { return type_error(v, "a sequence"); }

// Index 2 of the list at "/status" gives "/status/2".
std::string element_path(const std::string& list_path, size_t index) {
  return list_path + "/" + to_text_u(index);
}

// A value that is not an object, a missing "type" and a "type" that is not a string all give the
// empty string, so callers need no error path.
std::string reply_type(const JsonValue& v) {
  if (!v.is_object()) return {};
  auto it = v.find("type");
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Accepts an object or, with `allow_array`, an array that lists the members by position. `members`
// holds views, so the names must outlive the reader.
CastResult<RecordReader> RecordReader::open(const JsonAt& at, std::string_view name,
                                            std::vector<std::string_view> members, bool allow_array) {
  const std::string shape = "struct " + std::string(name);
  if (at.value.is_object()) {
    auto dups = at.doc.duplicates.find(at.value.get_ptr<const JsonValue::object_t*>());
    if (dups != at.doc.duplicates.end()) {
      // Only repeats of names the record knows are errors; a repeated unknown name is ignored. The
      // first match in repeat order is reported: for a, b, b, a that is "b".
      for (const std::string& d : dups->second)
        for (std::string_view m : members)
          if (d == m) return json_fail("duplicate field `" + d + "`");
    }
    return RecordReader(at.doc, at.value, at.path, std::move(members));
  }
  if (allow_array && at.value.is_array()) {
    const size_t n = members.size();
    const std::string expected = shape + " with " + to_text_u(n) + (n == 1 ? " element" : " elements");
    // The exact length is required here so that get can index the array without a bounds check.
    if (at.value.size() != n)
      return json_fail("invalid length " + to_text_u(at.value.size()) + ", expected " + expected);
    return RecordReader(at.doc, at.value, at.path, std::move(members));
  }
  return type_error(at.value, shape);
}

const JsonValue* RecordReader::get(size_t i) const {
  if (value_.is_array()) return &value_[i];
  auto it = value_.find(members_[i]);
  // Null means that the member is absent. A member present with a JSON null gives a valid pointer
  // to that null, so callers can tell the two apart.
  return it == value_.end() ? nullptr : &*it;
}

std::string RecordReader::child_path(size_t i) const {
  if (value_.is_array()) return element_path(path_, i);
  // Under "/x", a member named "a/b" gives "/x/a~1b"; the array form uses the position instead.
  return path_ + "/" + pointer_token(members_[i]);
}

}  // namespace vm::castv2
