#include "library/unicode_name.h"

#include <glib.h>

#include <memory>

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
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(s.data(), static_cast<gssize>(s.size())), g_free);
  return lower ? std::string(lower.get()) : std::string(s);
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
