/*
 * Tests the receiver side of the client without a network, in three layers: the exact JSON of
 * requests, the parsing of single replies, and whole exchanges over a MemoryConnection. The
 * exchanges queue their replies before the client sends anything, so each reply must already carry
 * the request id the client is going to use, which is 1 for the first request on a connection.
 * Afterwards they compare what was sent, what was returned and how many messages were set aside.
 */
#include "castv2/receiver.h"

#include <gtest/gtest.h>

#include "printers.h"

#include "castv2/virtual_connection.h"
#include "memory_stream.h"

namespace vm::castv2 {
namespace {

using test::device_text;
using test::MemoryConnection;

ChannelMessage receiver_reply(std::string json) { return device_text(kReceiverNamespace, std::move(json)); }

// apps and volume are pasted in as they are and must be valid JSON themselves. status_json(8)
// gives a status for request 8 with an empty application list and volume 0.5.
std::string status_json(uint32_t id, std::string apps = "[]", std::string volume = R"({"level":0.5,"muted":false})") {
  return R"({"requestId":)" + std::to_string(id) + R"(,"type":"RECEIVER_STATUS","status":{"applications":)" + apps +
         R"(,"volume":)" + volume + "}}";
}

// The second application has no namespaces member, which the parser has to accept as an empty
// list.
const std::string kTwoApps =
    R"([{"appId":"CC1AD845","sessionId":"s-1","transportId":"t-1","namespaces":[{"name":"urn:x-cast:com.google.cast.media"}],"displayName":"Default","statusText":"Ready"},)"
    R"({"appId":"OTHER","sessionId":"s-2","transportId":"t-2","displayName":"Other","statusText":""}])";

// Text is compared, so member order and number spelling are fixed here. 4294967295 is the largest
// 32-bit id and must not turn negative. The level 0.123456789f comes out as 0.12345679, the
// shortest decimal that reads back as the same float; widened to double first, it would print more
// digits.
TEST(CastReceiverRequests, ExactJson) {
  struct Case {
    std::string got, expected;
  };
  const Case cases[] = {
      {receiver_get_status_json(1), R"({"requestId":1,"type":"GET_STATUS"})"},
      {receiver_get_status_json(4294967295u), R"({"requestId":4294967295,"type":"GET_STATUS"})"},
      {set_volume_json(2, 0.5f), R"({"requestId":2,"type":"SET_VOLUME","volume":{"level":0.5,"muted":null}})"},
      {set_volume_json(2, 1.0f), R"({"requestId":2,"type":"SET_VOLUME","volume":{"level":1.0,"muted":null}})"},
      {set_volume_json(2, 0.0f), R"({"requestId":2,"type":"SET_VOLUME","volume":{"level":0.0,"muted":null}})"},
      {set_volume_json(3, 0.123456789f),
       R"({"requestId":3,"type":"SET_VOLUME","volume":{"level":0.12345679,"muted":null}})"},
      {launch_json(9, kDefaultMediaReceiverAppId), R"({"requestId":9,"type":"LAUNCH","appId":"CC1AD845"})"},
      {connect_request_json(), R"({"type":"CONNECT","userAgent":"Fernwire"})"},
      {close_request_json(), R"({"type":"CLOSE","userAgent":"Fernwire"})"},
      {ping_request_json(), R"({"type":"PING"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

struct ParseCase {
  const char* name;
  std::string json;
  std::string error;  // empty: parses
};

// One fault per row, with the exact error text. Rows that are about something else include
// "volume":{} where they need it, since a status without a volume already fails. A struct may also
// arrive as an array of its fields in order, so there the error is about length: [[],false] has 2
// of the 4 elements of a status.
TEST(CastReceiverReplies, ParseErrorTable) {
  const ParseCase cases[] = {
      {"status lacks volume", R"({"requestId":1,"type":"RECEIVER_STATUS","status":{"applications":[]}})",
       "missing field `volume`"},
      {"no requestId", R"({"type":"RECEIVER_STATUS","status":{"volume":{}}})", "missing field `requestId`"},
      {"negative requestId", R"({"requestId":-1,"type":"RECEIVER_STATUS","status":{"volume":{}}})",
       "invalid value: integer `-1`, expected u32"},
      {"requestId above 32 bits", R"({"requestId":4294967296,"type":"RECEIVER_STATUS","status":{"volume":{}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"fractional requestId", R"({"requestId":1.5,"type":"RECEIVER_STATUS","status":{"volume":{}}})",
       "invalid type: floating point `1.5`, expected u32"},
      {"volume is a number", R"({"requestId":1,"type":"RECEIVER_STATUS","status":{"volume":5}})",
       "invalid type: integer `5`, expected struct Volume"},
      {"duplicate requestId", R"({"requestId":1,"requestId":2,"type":"RECEIVER_STATUS","status":{"volume":{}}})",
       "duplicate field `requestId`"},
      {"duplicate member deep inside",
       R"({"requestId":1,"type":"RECEIVER_STATUS","status":{"volume":{},"applications":[{"appId":"a","appId":"b","sessionId":"s","displayName":"d","statusText":""}]}})",
       "duplicate field `appId`"},
      {"application without statusText",
       R"({"requestId":1,"type":"RECEIVER_STATUS","status":{"volume":{},"applications":[{"appId":"a","sessionId":"s","displayName":"d"}]}})",
       "missing field `statusText`"},
      {"null where a default applies", R"({"requestId":1,"type":"RECEIVER_STATUS","status":{"volume":{},"isStandBy":null}})",
       "invalid type: null, expected a boolean"},
      {"applications not a list", R"({"requestId":1,"type":"RECEIVER_STATUS","status":{"volume":{},"applications":{}}})",
       "invalid type: map, expected a sequence"},
      {"status array too short", R"({"requestId":1,"type":"RECEIVER_STATUS","status":[[],false]})",
       "invalid length 2, expected struct Status with 4 elements"},
      {"volume array too short", R"({"requestId":1,"type":"RECEIVER_STATUS","status":[[],false,false,[0.5]]})",
       "invalid length 1, expected struct Volume with 2 elements"},
      {"namespace array empty",
       R"({"requestId":1,"type":"RECEIVER_STATUS","status":{"volume":{},"applications":[["a","s","t",[[]],"d",""]]}})",
       "invalid length 0, expected struct AppNamespace with 1 element"},
      {"launch error without requestId", R"({"type":"LAUNCH_ERROR"})", "missing field `requestId`"},
      {"invalid request with numeric reason", R"({"requestId":1,"type":"INVALID_REQUEST","reason":3})",
       "invalid type: integer `3`, expected a string"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_receiver_reply(receiver_reply(c.json));
    ASSERT_FALSE(r.ok());
    // Each row expects the Json kind; the Internal kind is for messages that are refused for
    // another reason, such as a binary payload.
    EXPECT_EQ(r.error(), (CastClientError{CastErrorKind::Json, c.error}));
  }
}

// Checks what the parser tolerates: an unknown member ("extra") is skipped, an absent flag reads
// as false, and a muted value of null or none at all becomes nullopt.
TEST(CastReceiverReplies, StatusIsReadFromObjectsAndArrays) {
  auto full = parse_receiver_reply(receiver_reply(
      R"({"requestId":7,"type":"RECEIVER_STATUS","extra":[1,2],"status":{"applications":)" + kTwoApps +
      R"(,"isActiveInput":true,"volume":{"level":0.25,"muted":null}}})"));
  ASSERT_TRUE(full.ok()) << full.error().text;
  const auto& s = std::get<ReceiverStatusReply>(*full);
  EXPECT_EQ(s.request_id, 7u);
  ASSERT_EQ(s.status.applications.size(), 2u);
  EXPECT_EQ(s.status.applications[0],
            (Application{"CC1AD845", "s-1", "t-1", {{"urn:x-cast:com.google.cast.media"}}, "Default", "Ready"}));
  EXPECT_EQ(s.status.applications[1].transport_id, "t-2");
  EXPECT_TRUE(s.status.applications[1].namespaces.empty());
  EXPECT_TRUE(s.status.is_active_input);
  EXPECT_FALSE(s.status.is_stand_by);
  EXPECT_EQ(s.status.volume, (Volume{0.25f, std::nullopt}));

  // The status is given as an array: applications, two flags, volume. The volume inside is still
  // an object, so the two forms can be mixed within one reply.
  auto positional = parse_receiver_reply(
      receiver_reply(R"({"requestId":1,"type":"RECEIVER_STATUS","status":[[],false,false,{"level":0.5}]})"));
  ASSERT_TRUE(positional.ok()) << positional.error().text;
  EXPECT_EQ(std::get<ReceiverStatusReply>(*positional).status, (ReceiverStatus{{}, false, false, {0.5f, std::nullopt}}));

  // An application in array form with null in the third place, that of transportId.
  auto no_transport = parse_receiver_reply(receiver_reply(status_json(
      1, R"([["a","s",null,[["urn:x"]],"d","t"]])")));
  // null is not the text the default stands for
  ASSERT_FALSE(no_transport.ok());
  // Leaving transportId out altogether is accepted and gives an empty string, unlike the null
  // above.
  auto absent_transport = parse_receiver_reply(
      receiver_reply(status_json(1, R"([{"appId":"a","sessionId":"s","displayName":"d","statusText":"t"}])")));
  ASSERT_TRUE(absent_transport.ok());
  EXPECT_EQ(std::get<ReceiverStatusReply>(*absent_transport).status.applications[0].transport_id, "");
}

// Covers the replies that are not a status. A missing or null reason is no parse error: it stays
// nullopt, and the launch code later words it as "Unknown".
TEST(CastReceiverReplies, OtherKinds) {
  auto launch_error = parse_receiver_reply(receiver_reply(R"({"requestId":3,"type":"LAUNCH_ERROR","reason":"NOT_FOUND"})"));
  ASSERT_TRUE(launch_error.ok());
  EXPECT_EQ(std::get<LaunchErrorReply>(*launch_error).reason, "NOT_FOUND");
  auto no_reason = parse_receiver_reply(receiver_reply(R"({"requestId":3,"type":"INVALID_REQUEST","reason":null})"));
  ASSERT_TRUE(no_reason.ok());
  EXPECT_EQ(std::get<InvalidRequestReply>(*no_reason).reason, std::nullopt);

  // Valid JSON of an unexpected shape or type is not an error. It becomes a NotImplementedReply,
  // so that a waiting request can pass over it.
  for (std::string json : {R"([1,2])", R"({"type":5})", R"({"requestId":1})", R"("RECEIVER_STATUS")",
                           R"({"type":"receiver_status"})"}) {
    SCOPED_TRACE(json);
    auto r = parse_receiver_reply(receiver_reply(json));
    ASSERT_TRUE(r.ok());
    const auto& ni = std::get<NotImplementedReply>(*r);
    // The type is kept only when it is a string inside an object, and it is matched with case:
    // "receiver_status" is not RECEIVER_STATUS. In the other four inputs it is empty, and the
    // whole value is kept in each.
    EXPECT_EQ(ni.type, json == R"({"type":"receiver_status"})" ? "receiver_status" : "");
    EXPECT_EQ(ni.value, nlohmann::json::parse(json));
  }

  ChannelMessage binary = receiver_reply("");
  // The bytes would parse as JSON, so the refusal rests on the payload kind alone.
  binary.payload = MessagePayload::binary("{}");
  auto b = parse_receiver_reply(binary);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), (CastClientError{CastErrorKind::Internal, "Binary payload is not supported!"}));

  // Cut off in the middle of an object. Only the kind is compared, so the wording of syntax errors
  // is left open.
  auto syntax = parse_receiver_reply(receiver_reply("{\"type\":"));
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().kind, CastErrorKind::Json);
}

// CONNECT and PING take no request id, so the status query still gets id 1 and matches the queued
// reply. If either used one up, the query would go out as 2 and the reply would be taken for
// someone else's.
TEST(CastReceiverExchanges, FirstRequestAfterConnectAndPingIsIdOne) {
  MemoryConnection conn({receiver_reply(status_json(1))});
  ASSERT_TRUE(open_virtual_connection(conn.connection, "receiver-0").ok());
  ASSERT_TRUE(send_ping(conn.connection).ok());
  ASSERT_TRUE(get_receiver_status(conn.connection).ok());
  ASSERT_TRUE(close_virtual_connection(conn.connection).ok());
  const auto sent = conn.sent();
  ASSERT_EQ(sent.size(), 4u);
  const ChannelMessage expected[] = {
      {std::string(kConnectionNamespace), "sender-0", "receiver-0",
       MessagePayload::text(R"({"type":"CONNECT","userAgent":"Fernwire"})")},
      {std::string(kHeartbeatNamespace), "sender-0", "receiver-0", MessagePayload::text(R"({"type":"PING"})")},
      {std::string(kReceiverNamespace), "sender-0", "receiver-0",
       MessagePayload::text(R"({"requestId":1,"type":"GET_STATUS"})")},
      {std::string(kConnectionNamespace), "sender-0", "receiver-0",
       MessagePayload::text(R"({"type":"CLOSE","userAgent":"Fernwire"})")},
  };
  // Compares entire messages, so the sender, destination and payload kind are checked along with
  // the text.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sent[i], expected[i]) << i;
}

// A launch is answered by a RECEIVER_STATUS with its request id or by a LAUNCH_ERROR with that id.
// app_id holds either the expected application or the expected error, and set_aside is the number
// of messages passed over before the wait ended.
TEST(CastReceiverExchanges, LaunchTable) {
  struct Case {
    const char* name;
    std::vector<ChannelMessage> replies;
    CastResult<std::string> app_id;
    size_t set_aside;
  };
  // In the second row the PING and the INVALID_REQUEST are passed over, the latter although it
  // carries the launch's own id, so two are set aside and the third message answers. In the last
  // row the status for id 5 has no volume; it fails to parse before its id can rule it out, so the
  // wait ends with that error, nothing is set aside and the good reply behind it is not used.
  const Case cases[] = {
      {"status for another id, then ours",
       {receiver_reply(status_json(8)), receiver_reply(status_json(1, kTwoApps))}, std::string("CC1AD845"), 1},
      {"heartbeat and invalid request are passed over",
       {device_text(kHeartbeatNamespace, R"({"type":"PING"})"),
        receiver_reply(R"({"requestId":1,"type":"INVALID_REQUEST"})"), receiver_reply(status_json(1, kTwoApps))},
       std::string("CC1AD845"), 2},
      {"launch error without reason", {receiver_reply(R"({"requestId":1,"type":"LAUNCH_ERROR"})")},
       cast_fail(CastErrorKind::Internal, "Could not run application (Unknown)."), 0},
      {"launch error with reason", {receiver_reply(R"({"requestId":1,"type":"LAUNCH_ERROR","reason":"NOT_ALLOWED"})")},
       cast_fail(CastErrorKind::Internal, "Could not run application (NOT_ALLOWED)."), 0},
      {"launch error for another id is declined",
       {receiver_reply(R"({"requestId":4,"type":"LAUNCH_ERROR"})"), receiver_reply(status_json(1, kTwoApps))},
       std::string("CC1AD845"), 1},
      {"status without applications", {receiver_reply(status_json(1))},
       cast_fail(CastErrorKind::Internal, "launch reply lists no application"), 0},
      {"unreadable status for another id ends the wait",
       {receiver_reply(R"({"requestId":5,"type":"RECEIVER_STATUS","status":{}})"),
        receiver_reply(status_json(1, kTwoApps))},
       cast_fail(CastErrorKind::Json, "missing field `volume`"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConnection conn(c.replies);
    auto app = launch_app(conn.connection, kDefaultMediaReceiverAppId);
    // Fatal, because the branches below read the value or the error on both sides and need them to
    // agree on which one is there.
    ASSERT_EQ(app.ok(), c.app_id.ok()) << (app.ok() ? "" : app.error().text);
    if (app.ok())
      EXPECT_EQ(app->app_id, *c.app_id);
    else
      EXPECT_EQ(app.error(), c.app_id.error());
    EXPECT_EQ(conn.connection.manager->set_aside().size(), c.set_aside);
    // One LAUNCH is sent whatever comes back: neither an error nor a passed-over message causes a
    // second try.
    ASSERT_EQ(conn.sent().size(), 1u);
    EXPECT_EQ(conn.sent()[0].payload.data, R"({"requestId":1,"type":"LAUNCH","appId":"CC1AD845"})");
  }
}

TEST(CastReceiverExchanges, SetVolumeBoundsTheLevel) {
  struct Case {
    double level;
    const char* sent;
  };
  // Levels outside 0 to 1 are moved to the nearer end, so 1.7 is sent as 1.0 and -0.2 as 0.0,
  // while values inside go out unchanged.
  const Case cases[] = {{1.7, "1.0"}, {-0.2, "0.0"}, {0.5, "0.5"}, {0.3, "0.3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // The reply reports a volume that none of the rows asks for, which shows that the result comes
    // from the device's status and not from the requested level.
    MemoryConnection conn({receiver_reply(status_json(1, "[]", R"({"level":0.75,"muted":true})"))});
    auto v = set_receiver_volume(conn.connection, c.level);
    ASSERT_TRUE(v.ok()) << v.error().text;
    EXPECT_EQ(*v, (Volume{0.75f, true}));
    // muted is sent as null even though the device reports true: the request sets the level only.
    // at(0) throws if nothing was sent, where indexing would read past the end.
    EXPECT_EQ(conn.sent().at(0).payload.data,
              std::string(R"({"requestId":1,"type":"SET_VOLUME","volume":{"level":)") + c.sent + R"(,"muted":null}})");
  }
}

}  // namespace
}  // namespace vm::castv2
