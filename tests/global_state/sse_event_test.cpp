/*
 * Pins the exact JSON text that the events turn into, and checks that publishing puts that same
 * text on the bus. Tables pair an event, or two numbers, with the expected string and compare the
 * whole output of serialize_sse_event, so a change in member order, spacing or number form fails.
 * CastState is the common part: SseCast and SseResync both write it out as a "cast" object and can
 * add members at its end. The publish test then reads events back through an SseBus receiver.
 */
#include "global_state/sse_event.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vm {
namespace {

// An array and not a pointer, so that sizeof gives its length. The cases that append members use
// sizeof - 2 to drop the terminating zero and the closing brace, then add their own ending.
constexpr char kFreshCast[] =
    R"({"type":"cast","deviceId":null,"deviceName":null,"movieId":null,"episode":0,"title":null,)"
    R"("playing":false,"positionSecs":0.0,"volume":1.0,"mode":null})";

// Differs from the default state in each member that the JSON shows, so a member left out or mixed
// up changes the text.
CastState loaded_state() {
  CastState s;
  s.device_id = "dlna:http://10.0.0.7:49152/desc.xml";
  s.device_name = "Living Room";
  s.movie_id = 42;
  s.episode = 3;
  s.title = "Pilot";
  s.playing = true;
  s.position_secs = 61.5;
  s.volume = 0.25;
  s.mode = "transcode";
  return s;
}

// Takes a std::string, not a C string, so the case with a zero byte in the title keeps all five
// characters.
CastState titled(std::string title) {
  CastState s;
  s.title = std::move(title);
  return s;
}

struct EventCase {
  const char* name;
  SseEvent event;
  std::string expected;
};

TEST(SseEvent, SerializesEachFormByteForByte) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const EventCase cases[] = {
      {"refresh", SseRefresh{{.added = {41, 42}, .removed = {}, .updated = {7}}},
       R"({"type":"refresh","added":[41,42],"removed":[],"updated":[7]})"},
      {"refresh empty", SseRefresh{}, R"({"type":"refresh","added":[],"removed":[],"updated":[]})"},
      {"refresh extremes", SseRefresh{{.added = {kMin, -1, 0}, .removed = {kMax}, .updated = {}}},
       R"({"type":"refresh","added":[-9223372036854775808,-1,0],"removed":[9223372036854775807],"updated":[]})"},
      {"cast fresh", SseCast{CastState{}}, kFreshCast},
      {"cast loaded", SseCast{loaded_state()},
       R"({"type":"cast","deviceId":"dlna:http://10.0.0.7:49152/desc.xml","deviceName":"Living Room",)"
       R"("movieId":42,"episode":3,"title":"Pilot","playing":true,"positionSecs":61.5,"volume":0.25,)"
       R"("mode":"transcode"})"},
      {"cast negative ids", SseCast{CastState{.movie_id = -5, .episode = -1}},
       R"({"type":"cast","deviceId":null,"deviceName":null,"movieId":-5,"episode":-1,"title":null,)"
       R"("playing":false,"positionSecs":0.0,"volume":1.0,"mode":null})"},
      {"cast with error", SseCast{CastState{}, "Den \"A\" could not play this title"},
       std::string(kFreshCast, sizeof kFreshCast - 2) + R"(,"error":"Den \"A\" could not play this title"})"},
      {"resync after 3", SseResync{.snapshot = CastState{}, .resync = true, .dropped = 3},
       std::string(kFreshCast, sizeof kFreshCast - 2) + R"(,"resync":true,"dropped":3})"},
      {"resync full count",
       SseResync{.snapshot = loaded_state(), .resync = true, .dropped = std::numeric_limits<uint64_t>::max()},
       R"({"type":"cast","deviceId":"dlna:http://10.0.0.7:49152/desc.xml","deviceName":"Living Room",)"
       R"("movieId":42,"episode":3,"title":"Pilot","playing":true,"positionSecs":61.5,"volume":0.25,)"
       R"("mode":"transcode","resync":true,"dropped":18446744073709551615})"},
      {"title escapes", SseCast{titled("a\"b\\c\nd\te\x1f/\xc3\xa9\x7f")},
       R"({"type":"cast","deviceId":null,"deviceName":null,"movieId":null,"episode":0,)"
       R"("title":"a\"b\\c\nd\te\u001f/)"
       "\xc3\xa9\x7f"
       R"(","playing":false,"positionSecs":0.0,"volume":1.0,"mode":null})"},
      {"title other controls", SseCast{titled(std::string("\b\f\r\x01\0", 5))},
       R"({"type":"cast","deviceId":null,"deviceName":null,"movieId":null,"episode":0,)"
       R"("title":"\b\f\r\u0001\u0000","playing":false,"positionSecs":0.0,"volume":1.0,"mode":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_sse_event(c.event), c.expected) << c.name;
  }
}

struct NumberCase {
  double position;
  double volume;
  const char* position_text;
  const char* volume_text;
};

// Whole values in plain notation keep a ".0", and -0.0 keeps its sign. 1e15 and 1e-5 are still
// written out in plain digits, while 1e16 and 1e-6 switch to an exponent, with a plus sign when it
// is positive. NaN and the infinities, which JSON cannot express, become null.
TEST(SseEvent, FloatMembers) {
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {120.0, 1.0, "120.0", "1.0"},
      {0.1, 0.5, "0.1", "0.5"},
      {1e16, 0.0, "1e+16", "0.0"},
      {1e15, 1e-5, "1000000000000000.0", "0.00001"},
      {0.00025, 2.5e-7, "0.00025", "2.5e-7"},
      {-0.0, 1e-6, "-0.0", "1e-6"},
      {std::nan(""), inf, "null", "null"},
      {-inf, -std::nan(""), "null", "null"},
      {5e-324, std::numeric_limits<double>::max(), "5e-324", "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    CastState s;
    s.position_secs = c.position;
    s.volume = c.volume;
    const std::string expected =
        std::string(R"({"type":"cast","deviceId":null,"deviceName":null,"movieId":null,"episode":0,"title":null,)") +
        R"("playing":false,"positionSecs":)" + c.position_text + R"(,"volume":)" + c.volume_text + R"(,"mode":null})";
    EXPECT_EQ(serialize_sse_event(SseCast{s}), expected) << c.position_text << " / " << c.volume_text;
  }
}

TEST(SsePublish, DeliversTheSerializedTextAndDropsWithoutSubscribers) {
  SseBus bus;
  sse_publish(bus, SseRefresh{{.added = {1}}});  // nobody listens: gone for good
  auto rx = bus.subscribe();
  EXPECT_EQ(rx.try_receive().kind, BusMessage::Kind::Empty);

  const SseEvent events[] = {SseCast{loaded_state()}, SseRefresh{{.removed = {2}, .updated = {3, 4}}},
                             SseResync{.snapshot = CastState{}, .resync = true, .dropped = 9}};
  // All three are queued before the first read, so the loop below also checks that they arrive in
  // order.
  for (const auto& e : events) sse_publish(bus, e);
  for (const auto& e : events) {
    BusMessage m = rx.try_receive();
    ASSERT_EQ(m.kind, BusMessage::Kind::Text);
    EXPECT_EQ(*m.text, serialize_sse_event(e));
  }
  EXPECT_EQ(rx.try_receive().kind, BusMessage::Kind::Empty);
}

TEST(RefreshSummary, JsonForm) {
  // The same three arrays as in the refresh event but without its "type" member; empty lists are
  // written as [] and not left out.
  EXPECT_EQ(refresh_summary_json(RefreshSummary{.added = {1, 2}, .removed = {}, .updated = {3}}),
            R"({"added":[1,2],"removed":[],"updated":[3]})");
  EXPECT_EQ(refresh_summary_json(RefreshSummary{}), R"({"added":[],"removed":[],"updated":[]})");
}

}  // namespace
}  // namespace vm
