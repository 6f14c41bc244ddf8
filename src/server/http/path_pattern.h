// Route patterns matched against the raw request path. Hand-written because the
// matching must be exact: "{x}" takes one non-empty segment, "{*x}" the non-empty rest
// of the path (slashes included), static text compares byte for byte, and there is no
// trailing-slash or case normalisation. Captures stay percent-encoded; decoding
// happens after the match (extractors).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vm::http {

class PathPattern {
 public:
  // Fails for a pattern that does not start with "/", has an empty or unclosed
  // "{...}", mixes text and a parameter in one segment, repeats a parameter name or has
  // a catch-all that is not the last segment.
  static Result<PathPattern> parse(std::string_view pattern);

  using Captures = std::vector<std::pair<std::string, std::string>>;
  // The raw captures when `path` matches, none otherwise.
  std::optional<Captures> match(std::string_view path) const;

  const std::string& text() const { return text_; }
  // The first segment when it is literal text (only paths that start with it can
  // match), none when it is a parameter.
  const std::string* first_literal() const {
    return segments_.front().kind == Segment::Kind::Static ? &segments_.front().text : nullptr;
  }

 private:
  struct Segment {
    enum class Kind { Static, Param, CatchAll } kind;
    std::string text;  // the literal, or the parameter name
  };
  std::string text_;
  std::vector<Segment> segments_;
};

}  // namespace vm::http
