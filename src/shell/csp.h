// The pages' content security policy: the compiled-in directives and the completion the
// page scheme applies to every page it serves (nonces for placeholders, build hashes).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vm::shell {

struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string source;  // "'sha256-{44 base64 chars}'"
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};
using CspPolicy = std::vector<CspDirective>;

// Placeholders a page may carry where an inline script or style needs a nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VELMARIN_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELMARIN_STYLE_NONCE__";

// The six directives of the application's policy; `page_scheme` is the page scheme's name.
CspPolicy app_policy(std::string_view page_scheme);

// The configuration's text form: "name src src;" per directive, joined by single spaces.
std::string policy_config_text(const CspPolicy& policy);
// Parses either text form ("a b; c d" or "a b; c d;"); empty directives are dropped.
CspPolicy parse_policy(std::string_view text);
// The header form: directives joined by "; ", sources by single spaces.
std::string policy_header_text(const CspPolicy& policy);

// "'sha256-" + base64(digest) + "'" for a 32-byte SHA-256 digest.
std::string sha256_source(std::string_view digest);

struct CompletedPage {
  std::string body;
  std::string policy;  // header form
};

// Replaces each nonce placeholder in `body` by a fresh number from `next_nonce` and
// completes script-src and style-src with "'self'" (when anything is added), one
// "'nonce-{n}'" per replaced placeholder and the hashes of their kind.
CompletedPage complete_page(std::string body, const CspPolicy& policy, std::span<const CspHash> hashes,
                            const std::function<uint64_t()>& next_nonce);

}  // namespace vm::shell
