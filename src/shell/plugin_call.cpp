/*
 * Helpers that plugin handlers share: one reads a required text argument, the others build small
 * JSON answers as finished text, ready for Call::ok.
 */
#include "shell/plugin_call.h"

#include "core/json_writer.h"

namespace vm::shell {

Result<std::string> string_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = json::member(args, key);
  if (!v) return fail("missing required key " + std::string(key));
  // A member that is present but not a string fails with as_string's own error, not as missing.
  return json::as_string(*v);
}

std::string size_json(int w, int h) {
  json::Writer wr;
  wr.begin_object().member("width", w).member("height", h).end_object();
  return wr.take();
}
std::string point_json(int x, int y) {
  json::Writer wr;
  wr.begin_object().member("x", x).member("y", y).end_object();
  return wr.take();
}

std::string strings_json(const std::vector<std::string>& items) {
  json::Writer wr;
  wr.begin_array();
  for (const std::string& s : items) wr.value(s);
  wr.end_array();
  return wr.take();
}

}  // namespace vm::shell
