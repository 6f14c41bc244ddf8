/*
 * Percent-encodes the text, parses the result once and decides by scheme. http and https need a
 * non-empty host for either use; mailto and tel pass only for Opener, with no authority and a
 * non-empty path. The string returned is the one that was parsed.
 */
#include "core/web_link.h"

#include <boost/url/parse.hpp>

#include "core/text.h"
#include "core/url.h"

namespace vm {

Result<std::string> parse_web_link(std::string_view text, LinkUse use) {
  const char* refusal = use == LinkUse::Website ? "only absolute http and https links can be opened" : "not a web link";
  std::string link = percent_encode(text, UrlKeep::Ascii);
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) return fail(refusal);
  const auto scheme = parsed->scheme_id();
  const bool web = scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
  if (web) {
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return fail(refusal);
    return link;
  }
  const std::string name = ascii_lower(parsed->scheme());
  if (use == LinkUse::Opener && (name == "mailto" || name == "tel") &&
      !parsed->has_authority() && !parsed->encoded_path().empty())
    return link;
  return fail(refusal);
}

}  // namespace vm
