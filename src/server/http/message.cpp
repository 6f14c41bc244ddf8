/*
 * Answers lookups on requests and responses and builds the common answers. The lookups return
 * views into the strings the object holds, so a view lasts only until that string is changed or
 * destroyed. Header names match in any ASCII case, route parameters byte for byte, and the first
 * match wins in both.
 */
#include "server/http/message.h"

#include <unistd.h>

#include "core/text.h"
#include "server/http/counters.h"

namespace vm::http {

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a "?" find gives npos, and substr then takes the whole target.
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  // "/a" has no query, while "/a?" has an empty one.
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals_ascii(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

HeldCounters& held_counters() {
  static HeldCounters counters;
  return counters;
}

std::shared_ptr<const int> own_fd(int fd) {
  // Counted here and uncounted in the deleter, when the last copy of the pointer goes, so both
  // test for fd >= 0. A negative fd gives a non-null pointer that is neither counted nor closed.
  if (fd >= 0) held_counters().file_bodies.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    if (*p >= 0) {
      ::close(*p);
      held_counters().file_bodies.fetch_sub(1, std::memory_order_relaxed);
    }
    delete p;
  });
}

Response& Response::set_header(std::string name, std::string value) {
  // Erasing comes first because the next line moves `name` away. The new header goes to the end,
  // whatever place the old one had.
  std::erase_if(headers, [&](const Header& h) { return iequals_ascii(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Response& Response::add_header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals_ascii(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<uint64_t> Response::known_length() const {
  if (auto* s = std::get_if<std::string>(&body)) return s->size();
  if (auto* b = std::get_if<StaticBytes>(&body)) return b->data.size();
  if (auto* f = std::get_if<FileRange>(&body)) return f->length;
  // A stream is the only alternative left; its length may itself be none.
  return std::get<PullStream>(body).length;
}

bool body_forbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

Response text_response(int status, std::string text) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", std::string(kTextPlain)});
  r.body = std::move(text);
  return r;
}

Response busy_response() {
  Response r = text_response(503, "busy");
  r.add_header("retry-after", "1");
  return r;
}

Response json_response(int status, std::string json) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", std::string(kApplicationJson)});
  r.body = std::move(json);
  return r;
}

Response empty_response(int status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace vm::http
