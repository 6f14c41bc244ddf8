// Unicode helpers for names read from the disk (GLib's character tables). Inputs are
// valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vm {

// Full Unicode lower-casing of the string (context rules such as the Greek final sigma
// included), independent of the process locale (ASCII takes a fast path).
std::string unicode_lower(std::string_view s);
// `s` without its trailing numeric characters (any Unicode number category: decimal
// digits of every script, superscripts, fractions, Roman numerals ...).
std::string_view strip_trailing_numeric(std::string_view s);
// True when `s` holds a letter or a numeric character of any script.
bool has_alphanumeric(std::string_view s);

}  // namespace vm
