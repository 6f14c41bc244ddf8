/*
 * Builds JSON by appending to one string. The append functions write single scalars, and Writer
 * adds the punctuation around them from two pieces of state: a flag per open container saying
 * whether it has a member yet, and a flag saying that a key has just been written. Each begin call
 * needs its matching end call before the text is taken. SortedObject collects finished members and
 * sends them through a Writer in byte order.
 */
#include "core/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>

#include "core/text.h"

namespace vm::json {

namespace {

// Whether any of the eight bytes of `w` is a control character, '"', '\\' or a non-ASCII
// byte (which must be checked as UTF-8).
bool word_needs_look(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // Non-zero exactly when some byte of x is zero: subtracting one makes that byte borrow and sets
  // its high bit. A borrow may also mark a higher byte, but only when a lower one truly matched,
  // so the yes/no answer holds.
  auto has_zero = [&](uint64_t x) { return (x - ones) & ~x & highs; };
  const uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  // The XOR turns each byte equal to the sought character into zero, which has_zero then finds.
  return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | (w & highs)) != 0;
}

}  // namespace

// Bytes that need no escape are copied in runs, not one by one. For a"b the quote flushes a, its
// escape is written, run moves to 2, and b follows in the final append.
void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = 0; i < s.size(); ++i) {
    // Titles and paths are mostly plain ASCII: skip clean words eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t w;
      // memcpy because the position may not be aligned for a 64-bit read.
      std::memcpy(&w, s.data() + i, 8);
      if (word_needs_look(w)) break;
      i += 8;
    }
    // The word loop can stop exactly at the end, where s[i] would lie outside the text.
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Texts from disk or a damaged catalog may hold invalid UTF-8; the output never does
      // (a JSON parser would reject the whole text): each bad sequence becomes U+FFFD.
      const int n = utf8_step(s, i);
      if (n > 0) {
        // One less than the sequence length, since the loop's ++i adds the last step; the bytes
        // stay in the pending run.
        i += static_cast<size_t>(n) - 1;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      i += static_cast<size_t>(-n) - 1;
      run = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_double(std::string& out, double d) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02", then re-laid.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // Splits the text into bare digits and an exponent: 120.0 arrives as 1.2e+02 and becomes digits
  // "12" with exp 2.
  const size_t e_pos = sci.find('e');
  // At most 17 significant digits; kept on the stack (this runs for every float written).
  char digit_buf[24];
  size_t n_digits = 0;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digit_buf[n_digits++] = c;
  const std::string_view digits(digit_buf, n_digits);
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a leading minus but not a plus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const int n = static_cast<int>(digits.size());
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      // All digits lie before the point: "12" with exp 2 needs 3 places, so one zero is added,
      // giving 120.0.
      if (n <= exp + 1) {
        out += digits;
        out.append(static_cast<size_t>(exp + 1 - n), '0');
        out += ".0";
      } else {
        // The point falls inside the digits: "12345" with exp 2 gives 123.45.
        out.append(digits.substr(0, static_cast<size_t>(exp + 1)));
        out.push_back('.');
        out.append(digits.substr(static_cast<size_t>(exp + 1)));
      }
    } else {
      // 0.0015 has digits "15" and exp -3, so two zeros follow the point.
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  // The exponent is written without zero padding: 1.5e-07 becomes 1.5e-7, and 1e+16 keeps no ".0".
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  append_int(out, std::abs(exp));
}

void append_int(std::string& out, int64_t v) {
  // The longest 64-bit integers take 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

std::string format_double(double d) {
  std::string s;
  append_double(s, d);
  return s;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_string(out, s);
  return out;
}

// Must run once before each value. After a key it only clears the flag, because key() has already
// placed the comma. In [1,2] the first value sets the array's flag and the second finds it set and
// writes the comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_.push_back(',');
    has_member_.back() = true;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_member_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  has_member_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_member_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  has_member_.pop_back();
  return *this;
}

// Needs an open object, since the innermost flag is read without a check.
Writer& Writer::key(std::string_view k) {
  if (has_member_.back()) out_.push_back(',');
  has_member_.back() = true;
  append_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::value(long long v) {
  before_value();
  append_int(out_, v);
  return *this;
}

Writer& Writer::value(unsigned long long v) {
  before_value();
  append_uint(out_, v);
  return *this;
}

Writer& Writer::value(double v) {
  before_value();
  append_double(out_, v);
  return *this;
}

Writer& Writer::value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

// The text goes in unexamined, so it must be exactly one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

SortedObject& SortedObject::add(std::string key, std::string json_value) {
  members_.emplace_back(std::move(key), std::move(json_value));
  return *this;
}

std::string SortedObject::finish() const {
  // Sorting a copy keeps finish() const and repeatable.
  auto sorted = members_;
  // std::string compares char as signed on x86; byte order needs unsigned.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
  Writer w;
  w.begin_object();
  for (const auto& [k, v] : sorted) w.key(k).raw(v);
  w.end_object();
  return w.take();
}

}  // namespace vm::json
