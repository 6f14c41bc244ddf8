// Secure random values and the access capabilities made from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vm {

// Fills `len` bytes from getrandom(2); fails with "OS random source: {errno text}".
Status fill_random(void* buf, size_t len);

// URL-safe base64 without padding.
std::string base64url_encode(std::string_view bytes);
std::string base64_encode(std::string_view bytes);

// 32 random bytes as 43 URL-safe base64 characters.
Result<std::string> generate_capability();

// Compares in time that depends only on the lengths, never on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vm
