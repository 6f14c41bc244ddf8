/*
 * Draws bytes from the kernel, encodes bytes as base64 in two alphabets, and compares texts
 * without stopping at the first difference. generate_capability chains the first two, passing on a
 * failure of the random source.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vm {

Status fill_random(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // advances by what arrived and retries on EINTR.
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("OS random source: " + std::string(std::strerror(errno)));
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

namespace {

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Room for whole groups of four, rounded up: 32 bytes reserve 44 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte has 8 bits and needs two characters; two bytes have 16 bits and need three.
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out += "=";
  }
  return out;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

Result<std::string> generate_capability() {
  // Ten groups of three bytes give 40 characters and the last two bytes give 3, hence 43.
  unsigned char raw[32];
  VM_CHECK(fill_random(raw, sizeof raw));
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop early once a difference is known.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace vm
