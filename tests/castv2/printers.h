// Readable gtest output for the client's error values.
#pragma once

#include <ostream>

#include "castv2/error.h"

namespace vm::castv2 {

inline void PrintTo(const CastClientError& e, std::ostream* os) {
  *os << "{kind " << static_cast<int>(e.kind) << ", \"" << e.text << "\"}";
}

}  // namespace vm::castv2
