/*
 * Checks standard_reason_phrase against a table of status codes, including the empty phrase
 * expected for unregistered, zero and negative ones.
 */
#include "core/http_status.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(StandardReasonPhrase, Cases) {
  struct Case {
    int status;
    std::string_view phrase;
  };
  constexpr Case kCases[] = {
      {100, "Continue"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {206, "Partial Content"},
      {304, "Not Modified"},
      {413, "Payload Too Large"},
      {416, "Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {425, "Too Early"},
      {431, "Request Header Fields Too Large"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
      // Codes without a registered phrase.
      {0, ""},
      {299, ""},
      {306, ""},
      {444, ""},
      {599, ""},
      {-404, ""},
  };
  // The status is added to the failure message because several rows expect the same empty phrase
  // and could not be told apart by it.
  for (const auto& c : kCases) EXPECT_EQ(standard_reason_phrase(c.status), c.phrase) << c.status;
}

}  // namespace
}  // namespace vm
