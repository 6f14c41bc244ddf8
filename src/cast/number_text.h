// Numbers read from renderer replies and written into requests, with the bounds that
// keep hostile or odd values well defined.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vm {

// A decimal number (one optional sign, fractions and exponents allowed, no white
// space). Non-finite values ("inf", "nan", overflowing exponents) give nothing.
std::optional<double> parse_finite_number(std::string_view text);

// Whole seconds of a requested position: negative and NaN count as 0, the fraction is
// dropped, values beyond the range saturate at its top.
uint64_t whole_seconds(double seconds);

}  // namespace vm
