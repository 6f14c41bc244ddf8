// Request paths from the network against route patterns: the LAN server's own, and a
// pattern taken from the input itself (first line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/http/path_pattern.h"

namespace {

void check(const vm::http::PathPattern& p, std::string_view path) {
  auto m = p.match(path);
  if (!m) return;
  for (const auto& [name, value] : *m) {
    if (value.empty()) std::abort();  // every parameter takes at least one character
    if (value.size() > path.size()) std::abort();
    if (path.find(value) == std::string_view::npos) std::abort();  // captures are raw substrings
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* kPatterns[] = {"/api/movies", "/api/movie/{id}", "/api/sse", "/stream/{session}/{*file}",
                                    "/media/{*path}", "/cast-media/{capability}/{*path}",
                                    "/cast-stream/{capability}/{session}/{*file}", "/"};
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const char* text : kPatterns) check(*vm::http::PathPattern::parse(text), input);
  auto nl = input.find('\n');
  if (nl != std::string_view::npos) {
    auto p = vm::http::PathPattern::parse(input.substr(0, nl));
    if (p) check(*p, input.substr(nl + 1));
  }
  return 0;
}
