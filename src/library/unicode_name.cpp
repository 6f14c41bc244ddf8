#include "library/unicode_name.h"

#include <glib.h>


namespace vm {

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool is_numeric(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (is_ascii(s)) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // Character by character rather than g_utf8_strdown, which follows the process
  // locale (a Turkish locale lowers I to dotless i): names must compare the same way
  // in every locale.
  const char* p = s.data();
  const char* end = p + s.size();
  char buf[8];
  while (p < end) {
    const gunichar c = g_utf8_get_char(p);
    p = g_utf8_next_char(p);
    if (c == 0x130) {  // capital I with dot above lowers to i and a combining dot
      out += "i\xCC\x87";
      continue;
    }
    const gint n = g_unichar_to_utf8(g_unichar_tolower(c), buf);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string_view strip_trailing_numeric(std::string_view s) {
  const char* begin = s.data();
  const char* end = begin + s.size();
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev) break;
    if (!is_numeric(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return s.substr(0, static_cast<size_t>(end - begin));
}

bool has_alphanumeric(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    gunichar c = g_utf8_get_char(p);
    if (g_unichar_isalpha(c) || is_numeric(c)) return true;
    p = g_utf8_next_char(p);
  }
  return false;
}

}  // namespace vm
