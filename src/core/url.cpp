/*
 * Encodes and decodes percent escapes. Encoding and strict decoding go through Boost.URL, with the
 * UrlKeep value choosing the set of bytes left alone; lenient decoding is a single pass written
 * here, because it has to keep malformed escapes.
 */
#include "core/url.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/text.h"

namespace vm {

namespace {

namespace urls = boost::urls;

constexpr urls::grammar::lut_chars kAscii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };

std::string encode_with(std::string_view s, const urls::grammar::lut_chars& keep) {
  urls::encoding_opts opts;
  // A space becomes "%20", never "+", which only form decoding would turn back.
  opts.space_as_plus = false;
  opts.lower_case = false;
  return urls::encode(s, keep, opts);
}

}  // namespace

std::string percent_encode(std::string_view s, UrlKeep keep) {
  switch (keep) {
    case UrlKeep::Unreserved: return encode_with(s, urls::unreserved_chars);
    case UrlKeep::Segment: return encode_with(s, urls::pchars);
    // "%" is ASCII and stays, so existing escapes are not encoded twice: "/a%20é" becomes
    // "/a%20%C3%A9".
    case UrlKeep::Ascii: return encode_with(s, kAscii);
  }
  return std::string(s);
}

std::optional<std::string> percent_decode_strict(std::string_view s) {
  auto pct = urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  return pct->decode();
}

std::string percent_decode_lenient(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // "%41" gives 4 * 16 + 1 = 65, "A". Decoded bytes are not looked at again: "%2541" becomes
        // "%41", and "%2B" stays a "+" even with `plus_as_space`.
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace vm
