/*
 * Splits a route pattern at its slashes into literal, parameter and catch-all segments, then walks
 * a path against them one segment at a time. Parsing does all the checking, so matching can rely
 * on a catch-all being last and on parameter names being distinct.
 */
#include "server/http/path_pattern.h"

#include <algorithm>

namespace vm::http {

Result<PathPattern> PathPattern::parse(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') return fail("route pattern must start with \"/\"");
  PathPattern p;
  p.text_ = std::string(pattern);
  std::string_view rest = pattern.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    // With no slash left this takes all of `rest`. "/" gives one empty literal and "/a/" gives "a"
    // and an empty one, so a parsed pattern has at least one segment, which first_literal() needs.
    std::string_view seg = rest.substr(0, slash);
    Segment s{Segment::Kind::Static, std::string(seg)};
    if (!seg.empty() && seg.front() == '{') {
      // At least three characters, so `name` below is not empty when its front is read.
      if (seg.back() != '}' || seg.size() < 3) return fail("bad parameter in route pattern");
      std::string_view name = seg.substr(1, seg.size() - 2);
      s.kind = Segment::Kind::Param;
      if (name.front() == '*') {
        s.kind = Segment::Kind::CatchAll;
        name.remove_prefix(1);
        if (slash != std::string_view::npos) return fail("catch-all must be the last segment");
      }
      // "{*}" passes the length check and is caught here, its name being empty once the star is
      // gone.
      if (name.empty() || name.find_first_of("{}*/") != std::string_view::npos)
        return fail("bad parameter name in route pattern");
      s.text = std::string(name);
      if (std::any_of(p.segments_.begin(), p.segments_.end(),
                      [&](const Segment& o) { return o.kind != Segment::Kind::Static && o.text == s.text; }))
        return fail("repeated parameter name in route pattern");
    } else if (seg.find_first_of("{}") != std::string_view::npos) {
      return fail("braces inside a static route segment");
    }
    p.segments_.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return p;
}

std::optional<PathPattern::Captures> PathPattern::match(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  Captures caps;
  std::string_view rest = path.substr(1);
  for (size_t i = 0; i < segments_.size(); ++i) {
    const Segment& s = segments_[i];
    const bool last = i + 1 == segments_.size();
    if (s.kind == Segment::Kind::CatchAll) {
      // "/f/{*p}" takes "a/b" from "/f/a/b" but does not match "/f/".
      if (rest.empty()) return std::nullopt;
      caps.emplace_back(s.text, std::string(rest));
      return caps;
    }
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (s.kind == Segment::Kind::Static) {
      if (seg != s.text) return std::nullopt;
    } else {
      if (seg.empty()) return std::nullopt;
      caps.emplace_back(s.text, std::string(seg));
    }
    if (last) {
      // Path left over after the last segment, even a lone trailing slash, is a mismatch.
      if (slash != std::string_view::npos) return std::nullopt;
      return caps;
    }
    // The path ended while the pattern still has segments.
    if (slash == std::string_view::npos) return std::nullopt;
    rest = rest.substr(slash + 1);
  }
  // The last segment returns in the loop, so only a pattern without segments gets here.
  return std::nullopt;
}

}  // namespace vm::http
