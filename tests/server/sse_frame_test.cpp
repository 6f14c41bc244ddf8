/*
 * Holds sse_event_frame to the exact text of each frame: in these rows every CR or LF, even inside
 * a CRLF pair, is kept and followed by a fresh "data: ".
 */
#include <gtest/gtest.h>

#include "server/sse.h"

namespace vm {
namespace {

TEST(SseFrame, LineBreaksStartNewDataLines) {
  struct Case {
    std::string_view message;
    std::string_view frame;
  };
  const Case cases[] = {
      {"{\"type\":\"cast\"}", "data: {\"type\":\"cast\"}\n\n"},
      {"a\nb", "data: a\ndata: b\n\n"},
      {"a\r\nb", "data: a\rdata: \ndata: b\n\n"},
      {"", "data: \n\n"},
      {"a\n", "data: a\ndata: \n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sse_event_frame(c.message), c.frame) << c.message;
}

}  // namespace
}  // namespace vm
