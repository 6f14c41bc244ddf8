/*
 * Runs policy texts through parsing, completion and printing, and compares the results with
 * literal strings. Completing a page replaces the nonce placeholders in its body and adds the same
 * nonces, together with the given hashes, to the matching directive of the parsed policy. The
 * other tests cover the parser's tolerance of loose spacing and the exact form of a hash source.
 */
#include <gtest/gtest.h>

#include "shell/csp.h"

namespace vm::shell {
namespace {

const std::string kH1 = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
const std::string kH2 = "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='";

// One page to complete: the policy and body going in, the hashes to merge, and the body and header
// text wanted back. Additions follow the sources already there, nonces before hashes, and 'self'
// is put first where it was lacking.
struct PageCase {
  const char* name;
  const char* policy;
  std::string body;
  std::vector<CspHash> hashes;
  const char* want_body;
  const char* want_policy;
};

TEST(Csp, CompletesPagesWithNoncesAndHashes) {
  const PageCase cases[] = {
      {"hashes only", "script-src 'self'; style-src 'self' 'unsafe-inline';", "<p>", {{CspHash::Kind::Script, kH1}, {CspHash::Kind::Script, kH2}},
       "<p>", "script-src 'self' 'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' 'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='; style-src 'self' 'unsafe-inline'"},
      {"nothing to add", "default-src 'self'; script-src 'self';", "<p>", {}, "<p>", "default-src 'self'; script-src 'self'"},
      {"script nonces", "script-src 'self';", "<script nonce=\"__VELMARIN_SCRIPT_NONCE__\"></script><script nonce=\"__VELMARIN_SCRIPT_NONCE__\">", {},
       "<script nonce=\"1\"></script><script nonce=\"2\">", "script-src 'self' 'nonce-1' 'nonce-2'"},
      {"self added", "script-src https://cdn.example", "<p>", {{CspHash::Kind::Script, kH1}}, "<p>",
       "script-src 'self' https://cdn.example 'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"},
      {"style nonce and hash", "script-src 'self'; style-src 'self'", "<style nonce=\"__VELMARIN_STYLE_NONCE__\">", {{CspHash::Kind::Style, kH2}},
       "<style nonce=\"1\">", "script-src 'self'; style-src 'self' 'nonce-1' 'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='"},
      {"missing directive", "default-src 'self'", "<p>", {{CspHash::Kind::Script, kH1}}, "<p>",
       "default-src 'self'; script-src 'self' 'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"},
  };
  for (const PageCase& c : cases) {
    // The counter restarts for each case, so the first placeholder in a body gets nonce 1 and the
    // second gets 2.
    uint64_t n = 0;
    CompletedPage p = complete_page(c.body, parse_policy(c.policy), c.hashes, [&] { return ++n; });
    EXPECT_EQ(p.body, c.want_body) << c.name;
    EXPECT_EQ(p.policy, c.want_policy) << c.name;
  }
}

TEST(Csp, ParsesBothTextForms) {
  struct P { const char* text; size_t directives; const char* header; };
  // Runs of blanks shrink to one and empty directives vanish: "  a   b ;; ;d" holds two directives
  // and prints as "a b; d", without a closing semicolon.
  const P cases[] = {
      {"a b c; d e;", 2, "a b c; d e"}, {"a b c; d e", 2, "a b c; d e"}, {"  a   b ;; ;d", 2, "a b; d"}, {"", 0, ""},
  };
  for (const P& c : cases) {
    CspPolicy p = parse_policy(c.text);
    EXPECT_EQ(p.size(), c.directives) << c.text;
    EXPECT_EQ(policy_header_text(p), c.header) << c.text;
  }
  CspPolicy app = app_policy("velmarin-ui");
  // Printing, parsing and printing again must give the same text, so nothing is lost on the way
  // through the config form.
  EXPECT_EQ(policy_config_text(parse_policy(policy_config_text(app))), policy_config_text(app));
}

TEST(Csp, Sha256SourceForm) {
  // 32 bytes make 44 base64 characters; with the 8 of 'sha256- and the closing quote that is 53.
  std::string digest(32, '\0');
  std::string s = sha256_source(digest);
  EXPECT_EQ(s, "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='");
  EXPECT_EQ(s.size(), 53u);
}

}  // namespace
}  // namespace vm::shell
