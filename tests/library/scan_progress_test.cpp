// Scan progress to the window, and the refresh announcements.
#include "library/scan.h"

#include <chrono>

#include <gtest/gtest.h>

#include "scan_fixture.h"
#include "core/json_read.h"

namespace vm {
namespace {

using test::Rows;
using test::ScanTest;

// The scan runs on a hand-driven clock, so the throttling can be checked from the recorded event
// times without any sleeping.
TEST_F(ScanTest, ProgressIsThrottledAndEndsWithTheTotal) {
  const std::string a = new_root("a"), b = new_root("b");
  for (int i = 0; i < 40; ++i) touch(a + "/f" + std::to_string(i) + ".mkv");
  for (int i = 0; i < 25; ++i) touch(b + "/g" + std::to_string(i) + ".mp4");
  touch(b + "/skip.txt");
  place(a);
  place(b);
  // Each clock reading advances 7 ms, so about every 15th report is due.
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::chrono::steady_clock::time_point> emitted_at;
  ScanOptions options;
  // Time moves only when the scan reads this clock. Fifteen readings make 105 ms, the first
  // multiple of 7 past the 100 ms gap that the loop below asks for.
  options.clock = [&] { return now += std::chrono::milliseconds(7); };
  app->on_emit = [&](std::string_view event, std::string_view) {
    if (event == kScanProgressEvent) emitted_at.push_back(now);
  };
  scan(options);
  const auto events = app->events_named(kScanProgressEvent);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().payload, scan_progress_json({.path = a, .found = 0}));
  // The loop stops before the last event, because the closing flush sends what is still held
  // without waiting for the interval.
  for (size_t i = 1; i + 1 < emitted_at.size(); ++i)
    EXPECT_GE(emitted_at[i] - emitted_at[i - 1], std::chrono::milliseconds(100)) << "event " << i;
  const json::Value last = json::parse(events.back().payload).value();
  // The count runs on across places: 40 files in the first plus 25 in the second. skip.txt matches
  // no extension and is left out.
  EXPECT_EQ(last["found"], 65);
  // Reports between emits are dropped: far fewer events than visited entries.
  EXPECT_LT(events.size(), 12u);
}

TEST(ScanProgressReporter, KeepsOnlyTheNewestReportBetweenEmits) {
  auto db = std::make_shared<Database>(test::open_fresh_catalog());
  test::RecordingApp app(db, "");
  app.fail_emits = true;  // failures are ignored, and still count as an attempt
  auto now = std::chrono::steady_clock::time_point{};
  ScanProgressReporter r(app, std::chrono::milliseconds(100), [&] { return now; });
  r.report("/p/one", 1);        // first: at once
  now += std::chrono::milliseconds(50);
  r.report("/p/two", 2);        // held
  r.report("/p/three", 3);      // replaces it
  now += std::chrono::milliseconds(50);
  r.report("/p/four", 4);       // 100 ms after the first: due
  // Each place reports its count from its own start, so the reporter carries the 4 over; the 1
  // reported next goes out as 5.
  r.next_place();
  now += std::chrono::milliseconds(10);
  r.report("/q/f\xFFve", 1);    // held; continues from the first place's 4
  // Only 10 ms have passed since the last emit, so the report is still held. The flush sends it
  // regardless of the interval.
  r.flush();
  r.flush();                    // nothing left
  std::vector<std::string> payloads;
  for (auto& e : app.events()) payloads.push_back(e.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"path":"/p/one","found":1})", R"({"path":"/p/four","found":4})",
                                                "{\"path\":\"/q/f\uFFFDve\",\"found\":5}"}));
}

TEST(Announcements, RefreshGoesToWindowAndBus) {
  auto db = std::make_shared<Database>(test::open_fresh_catalog());
  test::RecordingApp app(db, "");
  SseBus bus;
  auto rx = bus.subscribe();

  publish_library_updated(bus, app, {});
  EXPECT_EQ(rx.try_receive().kind, BusMessage::Kind::Empty);
  EXPECT_TRUE(app.events().empty());

  // Set before publishing to show that a window refusing the event does not keep the message from
  // the bus. The app still records the refused attempt.
  app.fail_emits = true;
  publish_library_updated(bus, app, {4, 5});
  auto msg = rx.try_receive();
  ASSERT_EQ(msg.kind, BusMessage::Kind::Text);
  EXPECT_EQ(*msg.text, R"({"type":"refresh","added":[],"removed":[],"updated":[4,5]})");
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "library:refresh");
  EXPECT_EQ(app.events()[0].payload, R"({"added":[],"removed":[],"updated":[4,5]})");

  // Unlike the publishing call above, this one hands the emit failure back to its caller.
  auto failed = emit_library_refresh(app, RefreshSummary{.added = {1}, .removed = {2}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain(), "emit refused");
  EXPECT_EQ(app.events().back().payload, R"({"added":[1],"removed":[2],"updated":[]})");
  EXPECT_FALSE(resolve_app_data_dir(app).ok());
  EXPECT_EQ(resolve_app_data_dir(app).error().chain(), "resolve app_data_dir: no data directory");
}

}  // namespace
}  // namespace vm
