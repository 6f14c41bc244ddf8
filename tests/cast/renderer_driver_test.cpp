// The driver table's lookup: every kind finds its own row, in the enum's order (the
// scan's mDNS devices come in that order), and a value that is no kind is refused by
// both the command and the poll instead of being taken for another kind.
#include <gtest/gtest.h>

#include "cast/renderer_driver.h"
#include "run_async.h"

namespace vm {
namespace {

using test::run_async;

TEST(RendererDriver, EveryKindHasItsRowInOrder) {
  const auto rows = renderer_drivers();
  for (CastProtocol kind : {CastProtocol::Dlna, CastProtocol::Chromecast, CastProtocol::Airplay}) {
    SCOPED_TRACE(cast_protocol_name(kind));
    const auto i = static_cast<size_t>(kind);
    ASSERT_LT(i, rows.size());
    EXPECT_EQ(rows[i].kind, kind);
    EXPECT_EQ(&renderer_driver(kind), &rows[i]);
    EXPECT_NE(rows[i].command, nullptr);
    EXPECT_NE(rows[i].poll, nullptr);
  }
}

TEST(RendererDriver, ValueThatIsNoKindIsRefused) {
  const CastDevice device{.id = "x:10.0.0.9:8009",
                          .name = "TV",
                          .protocol = static_cast<CastProtocol>(7),
                          .address = "10.0.0.9:8009",
                          .online = true};
  auto sent = run_async(send_device_command(device, PauseCommand{}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "unknown renderer protocol");
  auto polled = run_async(poll_device(device));
  ASSERT_FALSE(polled.ok());
  EXPECT_EQ(polled.error().text(), "unknown renderer protocol");
}

}  // namespace
}  // namespace vm
