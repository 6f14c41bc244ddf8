// Percent-encoding and decoding, one set of rules for every URL the system writes or reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vm {

// Which bytes stay as they are; every other byte becomes %XX with upper-case hex.
enum class UrlKeep {
  Unreserved,  // A–Z a–z 0–9 - . _ ~ (a value that may hold anything)
  Segment,     // unreserved, sub-delims, ":" and "@": one path segment
  Ascii,       // every ASCII byte: only non-ASCII bytes are encoded (a typed link)
};

std::string percent_encode(std::string_view s, UrlKeep keep);

// Strict: a "%" not followed by two hex digits fails the whole text.
std::optional<std::string> percent_decode_strict(std::string_view s);
// Lenient, as browsers read paths and form fields: a malformed escape stays as written;
// with `plus_as_space`, "+" is a space (application/x-www-form-urlencoded).
std::string percent_decode_lenient(std::string_view s, bool plus_as_space = false);

}  // namespace vm
