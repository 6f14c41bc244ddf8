/*
 * Turns path captures, query strings and JSON bodies into values, or into the response that
 * rejects them. The query and JSON readers know nothing of the record's type: they match names to
 * slots, whose callbacks write into the record, and stop at the first error, so the record may be
 * partly filled by then. A JSON text is gone through twice: the strict reader decides whether it
 * is JSON at all, then a scanner finds the span of each member, for the duplicate check and the
 * positions in the messages.
 */
#include "server/http/extract.h"

#include <algorithm>

#include "core/text.h"
#include "core/url.h"

namespace vm::http {

namespace asio = boost::asio;

Result<std::string, Response> path_text(const Request& req, std::string_view name) {
  auto raw = req.param(name);
  if (!raw) return fail(text_response(400, "Invalid URL: missing path parameter `" + std::string(name) + "`"));
  std::string decoded = percent_decode_lenient(*raw);
  // Checked after decoding, because escapes such as `%FF` make invalid bytes out of a plain ASCII
  // path.
  if (!is_valid_utf8(decoded))
    return fail(text_response(400, "Invalid URL: path parameter `" + std::string(name) +
                                       "` is not valid UTF-8 after percent-decoding"));
  return decoded;
}

Result<std::string, Response> path_file_text(const Request& req, std::string_view name) {
  auto p = path_text(req, name);
  if (!p) return fail(std::move(p).error());
  // `%00` decodes to a NUL, which is valid UTF-8, so path_text lets it through.
  if (p->find('\0') != std::string::npos)
    return fail(text_response(400, "Invalid URL: path parameter `" + std::string(name) + "` holds a NUL byte"));
  return std::move(*p);
}

Result<int64_t, Response> path_i64(const Request& req, std::string_view name) {
  auto text = path_text(req, name);
  if (!text) return fail(std::move(text).error());
  auto v = parse_i64(*text);
  if (!v) return fail(text_response(400, "Invalid URL: Cannot parse `" + lossy_utf8(*text) + "` as a 64-bit integer"));
  return *v;
}

namespace detail {

// `out` is written only on success, so a failed read leaves the member as it was. Empty text, as
// from `n=`, differs from other bad text only in its message.
Status text_to_i64(std::string_view text, int64_t& out) {
  auto v = parse_i64(text);
  if (!v) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    return fail("invalid digit found in string");
  }
  out = *v;
  return {};
}

Status text_to_f64(std::string_view text, double& out) {
  auto v = parse_f64(text);
  if (!v) return fail("invalid float literal");
  out = *v;
  return {};
}

}  // namespace detail

std::optional<std::string> read_query_fields(std::optional<std::string_view> query, std::vector<FieldSlot>& slots) {
  std::vector<bool> seen(slots.size(), false);
  std::string_view rest = query.value_or("");
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    // Split at the first `=` and before decoding, so `b=x=y` and `b=x%3Dy` both give `b` the value
    // `x=y`. A piece without `=` is a field with an empty value.
    auto eq = piece.find('=');
    std::string key = percent_decode_lenient(piece.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode_lenient(piece.substr(eq + 1), true);
    // A key that matches no slot falls through: unknown fields are ignored, and their values are
    // not checked for UTF-8.
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].name != key) continue;
      if (seen[i]) return "duplicate field `" + key + "`";
      seen[i] = true;
      if (!is_valid_utf8(value)) return "invalid UTF-8 in field `" + key + "`";
      auto st = slots[i].from_text(value);
      if (!st) return st.error().outer();
    }
  }
  // Known only once the whole query is read; the first missing field in slot order is the one
  // named.
  for (size_t i = 0; i < slots.size(); ++i)
    if (!seen[i] && slots[i].presence == Presence::Required)
      return "missing field `" + std::string(slots[i].name) + "`";
  return std::nullopt;
}

namespace {

// The scanner below walks a text the strict reader accepted, to find each member's span
// and position. Every step is bounded by the text's end, so no text, whatever it holds,
// is read past it; a malformed one only gives wrong spans.
char byte_at(std::string_view t, size_t i) { return i < t.size() ? t[i] : '\0'; }

size_t skip_ws(std::string_view t, size_t i) {
  // Callers step over a bracket, colon or comma with + 1 and may pass an index beyond the end. The
  // clamp keeps the result usable for substr, which throws past the size.
  i = std::min(i, t.size());
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// From the opening quote at `i` to just past the closing one. A backslash takes the next byte with
// it, so an escaped quote does not end the string: in `"a\"b"` the scan from 0 visits 1, 2, 4 and
// 5 and returns 6. That double step can overshoot a cut-off text, hence the final min.
size_t skip_string(std::string_view t, size_t i) {
  ++i;  // opening quote
  while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
  return std::min(i + 1, t.size());
}

// Past the value at `i`; always at least one byte on while any is left.
size_t skip_value(std::string_view t, size_t i) {
  if (i >= t.size()) return t.size();
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // Braces and brackets share one count, since the strict reader has already checked that they
    // pair up. Strings are skipped whole, so a bracket inside one is not counted.
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = skip_string(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // Moves before it tests, so that even a delimiter at `i` is passed; the loops in
  // read_json_fields rely on this to advance.
  do ++i;
  while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
         t[i] != '\r');
  return i;
}

std::string at(std::string_view t, size_t pos) {
  size_t line = 1, col = 0;
  for (size_t i = 0; i < pos && i < t.size(); ++i) {
    if (t[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return " at line " + to_text_u(line) + " column " + to_text_u(col);
}

Response shape_error(const std::string& message) {
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + message);
}

// Parses with exceptions off: a span that is not JSON gives a discarded value rather than a throw.
json::Value parse_known(std::string_view span) {
  return json::Value::parse(span.begin(), span.end(), nullptr, false);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A reader may ignore one leading byte-order mark, and both parses read the text
// without it, so that a body answers the same with or without one. A text that starts
// with two is left whole for the strict reader to refuse: it skips one mark by itself.
std::string_view without_byte_order_mark(std::string_view text) {
  if (!text.starts_with(kByteOrderMark)) return text;
  std::string_view rest = text.substr(kByteOrderMark.size());
  return rest.starts_with(kByteOrderMark) ? text : rest;
}

}  // namespace

std::optional<Response> read_json_fields(std::string_view text, std::string_view record_name,
                                         std::vector<FieldSlot>& slots) {
  text = without_byte_order_mark(text);
  // `whole` settles validity and the top-level kind; the values given to the slots are parsed
  // again from their own spans.
  auto whole = json::parse(text);
  if (!whole) return text_response(400, "Failed to parse the request body as JSON: " + whole.error().outer());
  const std::string expecting = "struct " + std::string(record_name);
  size_t i = skip_ws(text, 0);
  std::vector<bool> seen(slots.size(), false);

  if (whole->is_array()) {
    // Only trailing slots that are not required may be left off an array. With Required, Default,
    // Required, Optional this stops at 3, so the Default in the middle must have an element.
    size_t required = slots.size();
    while (required > 0 && slots[required - 1].presence != Presence::Required) --required;
    size_t index = 0;
    i = skip_ws(text, i + 1);
    while (i < text.size() && text[i] != ']') {
      size_t end = skip_value(text, i);
      // The length told is that of the whole array, while the position is the end of the first
      // surplus element.
      if (index >= slots.size())
        return shape_error("invalid length " + to_text_u(whole->size()) + ", expected fewer elements in array" +
                           at(text, end));
      auto st = slots[index].from_json(parse_known(text.substr(i, end - i)));
      if (!st) return shape_error(st.error().outer() + at(text, end));
      ++index;
      i = skip_ws(text, end);
      if (byte_at(text, i) == ',') i = skip_ws(text, i + 1);
    }
    if (index < required)
      return shape_error("invalid length " + to_text_u(index) + ", expected " + expecting + " with " +
                         to_text_u(slots.size()) + " elements" + at(text, i + 1));
    return std::nullopt;
  }
  if (!whole->is_object())
    return shape_error("invalid type: " + json::describe(*whole) + ", expected " + expecting +
                       at(text, skip_value(text, i)));

  i = skip_ws(text, i + 1);
  while (i < text.size() && text[i] != '}') {
    size_t key_end = skip_string(text, i);
    std::string_view key_token = text.substr(i, key_end - i);
    std::string key;
    // Only a key with a backslash needs a parse to be unescaped; others are cut from between their
    // quotes.
    if (key_token.find('\\') == std::string_view::npos) {
      key = key_token.substr(1, key_token.size() - 2);
    } else if (json::Value k = parse_known(key_token); k.is_string()) {
      key = k.get<std::string>();
    }
    i = skip_ws(text, skip_ws(text, key_end) + 1);  // past ':'
    size_t end = skip_value(text, i);
    for (size_t k = 0; k < slots.size(); ++k) {
      if (slots[k].name != key) continue;
      if (seen[k]) return shape_error("duplicate field `" + key + "`" + at(text, key_end));
      // A null also counts as present here; whether it is acceptable is left to the slot's
      // from_json.
      seen[k] = true;
      auto st = slots[k].from_json(parse_known(text.substr(i, end - i)));
      if (!st) return shape_error(st.error().outer() + at(text, end));
    }
    i = skip_ws(text, end);
    if (byte_at(text, i) == ',') i = skip_ws(text, i + 1);
  }
  for (size_t k = 0; k < slots.size(); ++k)
    if (!seen[k] && slots[k].presence == Presence::Required)
      return shape_error("missing field `" + std::string(slots[k].name) + "`" + at(text, i + 1));
  return std::nullopt;
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Parameters are dropped before the comparison, so `Application/JSON; charset=utf-8` is
  // accepted.
  const std::string_view ct = trim_ows(content_type->substr(0, content_type->find(';')));
  auto slash = ct.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = ascii_lower(ct.substr(0, slash));
  std::string subtype = ascii_lower(ct.substr(slash + 1));
  // Both parts are already lower case, so capitals need no range here. A blank fails, which
  // refuses `application/ json`.
  auto token = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
    });
  };
  if (!token(type) || !token(subtype)) return false;
  return type == "application" && (subtype == "json" || ends_with(subtype, "+json"));
}

asio::awaitable<Result<std::string, Response>> read_json_body_text(Request& req) {
  // Checked before the body is touched, so a wrong type is answered without reading it.
  if (!is_json_content_type(req.header("content-type")))
    co_return fail(text_response(415, "Expected request with `Content-Type: application/json`"));
  // No body gives an empty text, leaving the answer to the JSON reader.
  if (!req.body) co_return std::string();
  BodyRead r = co_await req.body->read_all(kJsonBodyLimit);
  switch (r.status) {
    case BodyRead::Status::Ok: co_return std::move(r.data);
    case BodyRead::Status::TooLarge:
      co_return fail(text_response(413, "Failed to buffer the request body: length limit exceeded"));
    case BodyRead::Status::Failed:
      break;
  }
  co_return fail(text_response(400, "Failed to buffer the request body: " + r.reason));
}

}  // namespace vm::http
