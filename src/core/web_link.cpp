#include "core/web_link.h"

#include <boost/url/parse.hpp>

namespace vm {

namespace {

std::string percent_encode_non_ascii(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

Result<std::string> parse_web_link(std::string_view text, LinkUse use) {
  const char* refusal = use == LinkUse::Website ? "only absolute http and https links can be opened" : "not a web link";
  std::string link = percent_encode_non_ascii(text);
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) return fail(refusal);
  const auto scheme = parsed->scheme_id();
  const bool web = scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
  if (web) {
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return fail(refusal);
    return link;
  }
  std::string name(parsed->scheme());
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (use == LinkUse::Opener && (name == "mailto" || name == "tel") &&
      !parsed->has_authority() && !parsed->encoded_path().empty())
    return link;
  return fail(refusal);
}

}  // namespace vm
