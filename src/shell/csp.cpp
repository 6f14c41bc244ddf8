/*
 * Builds the content security policy as a list of directives, converts it to and from text, and
 * fits it to one served page. complete_page swaps the placeholders in the page for numbers and
 * adds the same numbers, with the hashes, to script-src and style-src of a copy of the policy. The
 * returned body and header therefore belong together and must be sent as a pair. No state is kept
 * between calls; the caller supplies the nonces.
 */
#include "shell/csp.h"

#include <algorithm>

#include "core/random.h"
#include "core/text.h"

namespace vm::shell {
namespace {

// Each occurrence gets its own number, and the numbers come back in page order so that the policy
// can list exactly these.
std::vector<uint64_t> replace_placeholders(std::string& body, std::string_view placeholder,
                                           const std::function<uint64_t()>& next_nonce) {
  std::vector<uint64_t> nonces;
  size_t pos = 0;
  while ((pos = body.find(placeholder, pos)) != std::string::npos) {
    uint64_t n = next_nonce();
    std::string text = to_text_u(n);
    body.replace(pos, placeholder.size(), text);
    // The search goes on behind the inserted digits, so new text is not scanned again.
    pos += text.size();
    nonces.push_back(n);
  }
  return nonces;
}

void complete_directive(CspPolicy& policy, std::string_view name, const std::vector<uint64_t>& nonces,
                        std::span<const CspHash> hashes, CspHash::Kind kind) {
  std::vector<std::string> add;
  for (uint64_t n : nonces) add.push_back("'nonce-" + to_text_u(n) + "'");
  for (const CspHash& h : hashes)
    if (h.kind == kind) add.push_back(h.source);
  // Creating script-src or style-src without need would stop default-src from covering that kind.
  if (add.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(), [&](const CspDirective& d) { return d.name == name; });
  if (it == policy.end()) {
    policy.push_back({std::string(name), {}});
    it = policy.end() - 1;
  }
  // With nonces and hashes alone, the page's own files would be blocked unless their tags carried
  // a nonce.
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
    it->sources.insert(it->sources.begin(), "'self'");
  it->sources.insert(it->sources.end(), add.begin(), add.end());
}

}  // namespace

// Browsers ignore 'unsafe-inline' once the same directive lists a nonce or a hash, so after
// complete_directive has added one to style-src, inline styles need a match of their own.
CspPolicy app_policy(std::string_view page_scheme) {
  std::string scheme_source = std::string(page_scheme) + ":";
  return {
      {"default-src", {"'self'", scheme_source, "asset:"}},
      {"connect-src",
       {"'self'", "ipc:", "http://ipc.localhost", "http://127.0.0.1:*", "http://localhost:*",
        "ws://127.0.0.1:*", "ws://localhost:*"}},
      {"img-src",
       {"'self'", "asset:", "http://asset.localhost", "data:", "http://127.0.0.1:*",
        "http://localhost:*"}},
      {"media-src", {"'self'", "http://127.0.0.1:*", "http://localhost:*"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
  };
}

std::string policy_config_text(const CspPolicy& policy) {
  std::string out;
  for (const CspDirective& d : policy) {
    if (!out.empty()) out += ' ';
    out += d.name;
    for (const std::string& s : d.sources) out += ' ' + s;
    out += ';';
  }
  return out;
}

CspPolicy parse_policy(std::string_view text) {
  CspPolicy out;
  size_t start = 0;
  // After a final ';' start equals the text's size; that last round sees an empty part and ends
  // the loop. "a b;; c d;" gives two directives, a and c.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    CspDirective d;
    size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
      size_t j = i;
      while (j < part.size() && part[j] != ' ' && part[j] != '\t') ++j;
      if (j > i) {
        std::string token(part.substr(i, j - i));
        if (d.name.empty()) d.name = std::move(token);
        else d.sources.push_back(std::move(token));
      }
      i = j;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string policy_header_text(const CspPolicy& policy) {
  std::string out;
  for (const CspDirective& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) out += ' ' + s;
  }
  return out;
}

std::string sha256_source(std::string_view digest) { return "'sha256-" + base64_encode(digest) + "'"; }

CompletedPage complete_page(std::string body, const CspPolicy& policy, std::span<const CspHash> hashes,
                            const std::function<uint64_t()>& next_nonce) {
  // Work on a copy, or the nonces of one page would pile up in the caller's policy.
  CspPolicy p = policy;
  std::vector<uint64_t> script_nonces = replace_placeholders(body, kScriptNoncePlaceholder, next_nonce);
  std::vector<uint64_t> style_nonces = replace_placeholders(body, kStyleNoncePlaceholder, next_nonce);
  complete_directive(p, "script-src", script_nonces, hashes, CspHash::Kind::Script);
  complete_directive(p, "style-src", style_nonces, hashes, CspHash::Kind::Style);
  return {std::move(body), policy_header_text(p)};
}

}  // namespace vm::shell
