// The one JSON writer of the system. Hand-written because the texts must be byte-exact:
// compact, members in the order written, only the mandatory escapes, floats as the
// shortest round-trip digits (fixed for decimal exponents -5..15, d.ddde±N otherwise,
// ".0" on integral values) and NaN/±inf as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::json {

void append_string(std::string& out, std::string_view s);
void append_double(std::string& out, double d);
void append_int(std::string& out, int64_t v);
void append_uint(std::string& out, uint64_t v);

// The float form above as a standalone text ("120.0", "1e+16", "null").
std::string format_double(double d);
// A JSON string literal of `s`, quotes included.
std::string quote(std::string_view s);

// Streaming writer; commas and colons are placed by the writer. Misuse (a value
// where a key is due) is a programming error and is not checked at run time.
class Writer {
 public:
  explicit Writer(size_t reserve = 128) { out_.reserve(reserve); }

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(int v) { return value(static_cast<long long>(v)); }
  Writer& value(long v) { return value(static_cast<long long>(v)); }
  Writer& value(long long v);
  Writer& value(unsigned v) { return value(static_cast<unsigned long long>(v)); }
  Writer& value(unsigned long v) { return value(static_cast<unsigned long long>(v)); }
  Writer& value(unsigned long long v);
  Writer& value(double v);
  Writer& value(bool v);
  Writer& null();
  template <class T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  // Inserts an already written JSON text as one value.
  Writer& raw(std::string_view json);

  // key(k) followed by value(v).
  template <class T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  // Grows the buffer ahead of a long text whose size becomes known while writing.
  void reserve(size_t bytes) { out_.reserve(bytes); }
  size_t size() const { return out_.size(); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // After take(): writes on into `buffer` (emptied), keeping its allocation.
  void reuse(std::string buffer) {
    buffer.clear();
    out_ = std::move(buffer);
  }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> has_member_;  // one entry per open container
  bool after_key_ = false;
};

// An object whose members come out sorted by the byte order of their names, for
// contracts that write JSON maps (keys given once; values are JSON texts).
class SortedObject {
 public:
  SortedObject& add(std::string key, std::string json_value);
  std::string finish() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace vm::json
