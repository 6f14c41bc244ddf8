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
  // Full lower-casing of the whole string (g_utf8_strdown), so that context rules such
  // as the Greek final sigma apply. g_utf8_strdown follows the process locale only for
  // the letters that Turkish, Azeri and Lithuanian lower differently: those are lowered
  // here first, the root locale's way, so that names compare the same in every locale.
  const char* p = s.data();
  const char* end = p + s.size();
  char buf[8];
  while (p < end) {
    const gunichar c = g_utf8_get_char(p);
    const char* next = g_utf8_next_char(p);
    switch (c) {
      case 0x130:  // capital I with dot above: i and a combining dot
        out += "i\xCC\x87";
        break;
      case 'I': case 'J': case 0x12E: case 0xCC: case 0xCD: case 0x128: {
        const gint n = g_unichar_to_utf8(g_unichar_tolower(c), buf);
        out.append(buf, static_cast<size_t>(n));
        break;
      }
      default:
        out.append(p, static_cast<size_t>(next - p));
    }
    p = next;
  }
  gchar* lowered = g_utf8_strdown(out.data(), static_cast<gssize>(out.size()));
  std::string result(lowered);
  g_free(lowered);
  return result;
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
