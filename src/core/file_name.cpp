/*
 * Splits the last component of a "/"-separated path at its last dot, by text alone, without
 * touching the file system. Returned views point into the caller's path and must not outlive it.
 */
#include "core/file_name.h"

#include "core/text.h"

namespace vm {

namespace {

std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Where the extension's "." stands in `name`, or npos when the name has none.
size_t extension_dot(std::string_view name) {
  // A leading dot starts no extension: ".profile" has none. "a.tar.gz" gives "gz", and "name."
  // gives an empty extension, which is not the same as none.
  if (name == "." || name == "..") return std::string_view::npos;
  const size_t dot = name.rfind('.');
  return dot == 0 ? std::string_view::npos : dot;
}

}  // namespace

std::optional<std::string_view> file_extension(std::string_view path) {
  const std::string_view name = last_component(path);
  const size_t dot = extension_dot(name);
  if (dot == std::string_view::npos) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> file_extension_lower(std::string_view path) {
  const auto ext = file_extension(path);
  if (!ext) return std::nullopt;
  return ascii_lower(*ext);
}

std::string_view file_stem(std::string_view path) {
  const std::string_view name = last_component(path);
  // Without an extension the length is npos, and substr then returns the whole name.
  return name.substr(0, extension_dot(name));
}

}  // namespace vm
