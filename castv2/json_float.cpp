#include "castv2/json_float.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/json_writer.h"

namespace vm::castv2 {

float to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Above FLT_MAX plus half an ulp the nearest rounding is the infinity.
  constexpr double kOverflow = kMax + kMax * 0x1p-25;
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  if (d > kMax) return std::numeric_limits<float>::max();
  if (d < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

std::string format_f32(float f) {
  // The shortest float digits, read as a double, give a double whose own shortest
  // digits are the same ones, so the shared writer prints them unchanged.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return json::format_double(d);
}

}  // namespace vm::castv2
