// Reading a request into typed records, with the rejections clients see:
//   path:  400 "Invalid URL: …"
//   query: 400 "Failed to deserialize query string: …"
//   JSON:  415 "Expected request with `Content-Type: application/json`",
//          400/413 "Failed to buffer the request body: …",
//          400 "Failed to parse the request body as JSON: …",
//          422 "Failed to deserialize the JSON body into the target type: …".
// A record is declared once by a RecordDecl (fields in declaration order) and read
// from a query string or a JSON body (an object, or an array of the fields in order).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json_read.h"
#include "core/result.h"
#include "server/http/message.h"

namespace vm::http {

inline constexpr size_t kJsonBodyLimit = 2 * 1024 * 1024;

// A route capture, percent-decoded leniently (percent_decode_lenient); 400 when the
// result is not valid UTF-8.
Result<std::string, Response> path_text(const Request& req, std::string_view name);
// A route capture that names a file: as path_text, and 400 "… holds a NUL byte" for a
// NUL, which would cut the name short at the system call and name another file.
Result<std::string, Response> path_file_text(const Request& req, std::string_view name);
// A route capture that must be a decimal integer fitting 64 bits.
Result<int64_t, Response> path_i64(const Request& req, std::string_view name);

enum class Presence { Required, Default, Optional };

template <class T>
struct FieldDecl {
  std::string_view name;
  Presence presence = Presence::Required;
  // From a JSON value; the error is the reader's text ("invalid type: …, expected i64").
  std::function<Status(T&, const json::Value&)> from_json;
  // From a decoded query value.
  std::function<Status(T&, std::string_view)> from_text;
};

template <class T>
struct RecordDecl {
  std::string_view name;  // "ProgressBody": its messages say "struct ProgressBody"
  std::vector<FieldDecl<T>> fields;
};

namespace detail {
Status text_to_i64(std::string_view text, int64_t& out);
Status text_to_f64(std::string_view text, double& out);
template <class M>
Status read_json(const json::Value& v, M& out) {
  if constexpr (std::is_same_v<M, int64_t>) {
    auto r = json::as_i64(v);
    if (!r) return fail(r.error());
    out = *r;
  } else if constexpr (std::is_same_v<M, double>) {
    auto r = json::as_f64(v);
    if (!r) return fail(r.error());
    out = *r;
  } else if constexpr (std::is_same_v<M, bool>) {
    auto r = json::as_bool(v);
    if (!r) return fail(r.error());
    out = *r;
  } else {
    static_assert(std::is_same_v<M, std::string>);
    auto r = json::as_string(v);
    if (!r) return fail(r.error());
    out = std::move(*r);
  }
  return {};
}
template <class M>
Status read_text(std::string_view t, M& out) {
  if constexpr (std::is_same_v<M, int64_t>) {
    return text_to_i64(t, out);
  } else if constexpr (std::is_same_v<M, double>) {
    return text_to_f64(t, out);
  } else {
    static_assert(std::is_same_v<M, std::string>);
    out = std::string(t);
    return {};
  }
}
}  // namespace detail

// A field stored in `member` (int64_t, double, bool or std::string); Default and
// Optional leave the member as initialised when absent.
template <class T, class M>
FieldDecl<T> field(std::string_view name, M T::*member, Presence presence = Presence::Required) {
  return {name, presence,
          [member](T& t, const json::Value& v) { return detail::read_json(v, t.*member); },
          [member](T& t, std::string_view s) { return detail::read_text(s, t.*member); }};
}
// A field stored in an optional member: absent (or JSON null) stays none.
template <class T, class M>
FieldDecl<T> field(std::string_view name, std::optional<M> T::*member) {
  return {name, Presence::Optional,
          [member](T& t, const json::Value& v) -> Status {
            if (v.is_null()) return {};  // an optional field takes null as absent
            M m{};
            VM_CHECK(detail::read_json(v, m));
            t.*member = std::move(m);
            return Status{};
          },
          [member](T& t, std::string_view s) -> Status {
            M m{};
            VM_CHECK(detail::read_text(s, m));
            t.*member = std::move(m);
            return Status{};
          }};
}

// Untyped core of the readers: one slot per declared field.
struct FieldSlot {
  std::string_view name;
  Presence presence;
  std::function<Status(const json::Value&)> from_json;
  std::function<Status(std::string_view)> from_text;
};
// The reader's message for a query ("duplicate field `x`", "…"), or nothing.
std::optional<std::string> read_query_fields(std::optional<std::string_view> query, std::vector<FieldSlot>& slots);
// The rejection for a JSON text, or nothing when every slot was filled. One leading
// byte-order mark is ignored (the positions in the messages count from after it).
std::optional<Response> read_json_fields(std::string_view text, std::string_view record_name,
                                         std::vector<FieldSlot>& slots);
// The 415/400/413 rejections of the JSON body reader, or the body text.
boost::asio::awaitable<Result<std::string, Response>> read_json_body_text(Request& req);
// True when the Content-Type is application/json or application/*+json.
bool is_json_content_type(std::optional<std::string_view> content_type);

template <class T>
std::vector<FieldSlot> bind_slots(const RecordDecl<T>& decl, T& out) {
  std::vector<FieldSlot> slots;
  for (const auto& f : decl.fields)
    slots.push_back({f.name, f.presence, [&out, &f](const json::Value& v) { return f.from_json(out, v); },
                     [&out, &f](std::string_view s) { return f.from_text(out, s); }});
  return slots;
}

template <class T>
Result<T, Response> decode_query(const Request& req, const RecordDecl<T>& decl) {
  T out{};
  auto slots = bind_slots(decl, out);
  if (auto err = read_query_fields(req.query(), slots))
    return fail(text_response(400, "Failed to deserialize query string: " + *err));
  return out;
}

// Reads and decodes the JSON body (the JSON text itself, without the transport).
template <class T>
Result<T, Response> decode_json_text(std::string_view text, const RecordDecl<T>& decl) {
  T out{};
  auto slots = bind_slots(decl, out);
  if (auto rejection = read_json_fields(text, decl.name, slots)) return fail(std::move(*rejection));
  return out;
}

template <class T>
boost::asio::awaitable<Result<T, Response>> decode_json_body(Request& req, const RecordDecl<T>& decl) {
  auto text = co_await read_json_body_text(req);
  if (!text) co_return fail(std::move(text).error());
  co_return decode_json_text(*text, decl);
}

}  // namespace vm::http
