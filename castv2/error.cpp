#include "castv2/error.h"

#include <cstring>

#include "core/text.h"

namespace vm::castv2 {

std::string cast_client_error_display(const CastClientError& e) {
  if (e.kind == CastErrorKind::InvalidDnsName) return "invalid dns name";
  return e.text;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + to_text(err) + ")";
}

}  // namespace vm::castv2
