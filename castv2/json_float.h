// 32-bit floats in request JSON: the shortest digits that read back as the same float,
// laid out like every other number our JSON writer prints.
#pragma once

#include <string>

namespace vm::castv2 {

// The nearest 32-bit float; values beyond its range become infinities (as the IEEE
// conversion does), without the undefined behaviour of a plain cast.
float to_f32(double d);

// 5400.25f -> "5400.25", 1.0f -> "1.0", 0.1f -> "0.1"; NaN and infinities -> "null".
std::string format_f32(float f);

}  // namespace vm::castv2
