/*
 * Checks the media requests as exact JSON, the sorting of replies into kinds, and whole exchanges
 * over a connection in memory. The replies are queued before the call under test, which works
 * because the first request on a new connection has id 1, so a reply meant for it can carry that
 * id in advance. In an exchange each reply is parsed first and only then matched: one that does
 * not match is set aside and reading goes on, while one that cannot be parsed ends the wait. The
 * load, status and session waits differ in what they accept, and each has its own table.
 */
#include "castv2/media.h"

#include <gtest/gtest.h>

#include "printers.h"

#include "memory_stream.h"

namespace vm::castv2 {
namespace {

using test::device_text;
using test::MemoryConnection;

ChannelMessage media_reply(std::string json) { return device_text(kMediaNamespace, std::move(json)); }

// As in the status tests, `extra` has to begin with a comma because it follows the last member
// directly.
std::string entry(int session, std::string state = "PLAYING", std::string extra = "") {
  return R"({"mediaSessionId":)" + std::to_string(session) + R"(,"playbackRate":1,"playerState":")" + state +
         R"(","supportedMediaCommands":15)" + extra + "}";
}
// Without an id the member is left out altogether; writing null would be a different case, which
// the parser refuses. `entries` is text already joined by commas, and an empty string gives an
// empty list.
std::string status(std::optional<uint32_t> id, std::string entries) {
  std::string s = R"({"type":"MEDIA_STATUS",)";
  if (id) s += R"("requestId":)" + std::to_string(*id) + ",";
  return s + R"("status":[)" + entries + "]}";
}
// The url goes in unescaped, so it must not contain quotes or backslashes.
std::string playing(const std::string& url) {
  return entry(1, "PLAYING", R"(,"media":{"contentId":")" + url + R"(","contentType":"video/mp4"})");
}

TEST(CastMediaRequests, ExactJson) {
  struct Case {
    std::string got, expected;
  };
  // The full text is compared, so member order and the absence of spaces are fixed too. An absent
  // session id leaves its member out, a quote in the url comes out escaped, and a whole position
  // keeps its fraction, as in `-3.0`.
  const Case cases[] = {
      {media_get_status_json(4, std::nullopt), R"({"requestId":4,"type":"GET_STATUS"})"},
      {media_get_status_json(4, -3), R"({"requestId":4,"type":"GET_STATUS","mediaSessionId":-3})"},
      {load_json(2, "s-1", "http://10.0.0.2:6600/cast-stream/c/a b\"/master.m3u8"),
       R"({"requestId":2,"sessionId":"s-1","type":"LOAD","media":{"contentId":"http://10.0.0.2:6600/cast-stream/c/a b\"/master.m3u8","streamType":"BUFFERED","contentType":"video/mp4"},"currentTime":0.0,"customData":{},"autoplay":true})"},
      {seek_json(5, 7, 5400.25f),
       R"({"requestId":5,"mediaSessionId":7,"type":"SEEK","resumeState":null,"currentTime":5400.25,"customData":{}})"},
      {seek_json(5, 7, -3.0f),
       R"({"requestId":5,"mediaSessionId":7,"type":"SEEK","resumeState":null,"currentTime":-3.0,"customData":{}})"},
      {playback_json(6, 7, "PAUSE"), R"({"requestId":6,"mediaSessionId":7,"type":"PAUSE","customData":{}})"},
      {playback_json(6, 7, "STOP"), R"({"requestId":6,"mediaSessionId":7,"type":"STOP","customData":{}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The position arrives as a double and is narrowed to a float before it is printed. 16777217 is
// 2^24 + 1, halfway between the floats 16777216 and 16777218; the tie goes to the even one, so
// `16777216.0` is sent.
TEST(CastMediaRequests, SeekSendsTheNearest32BitPosition) {
  struct Case {
    double position;
    const char* sent;
  };
  // 0.1 and 1234.5678 have no exact float; the nearest float's shortest digits go out.
  const Case cases[] = {{5400.25, "5400.25"}, {61.25, "61.25"}, {0.1, "0.1"}, {1234.5678, "1234.5677"},
                        {-2.5, "-2.5"}, {16777217.0, "16777216.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    // The reply answers request 1 and lists session 7, the same session the seek is for, so that
    // the call can finish and the sent text can be looked at.
    MemoryConnection conn({media_reply(status(1, entry(7)))});
    ASSERT_TRUE(seek_media(conn.connection, "t-1", 7, c.position).ok());
    const auto sent = conn.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, "t-1");
    EXPECT_EQ(sent[0].namespace_, kMediaNamespace);
    EXPECT_EQ(sent[0].payload.data, std::string(R"({"requestId":1,"mediaSessionId":7,"type":"SEEK","resumeState":null,"currentTime":)") +
                                        c.sent + R"(,"customData":{}})");
  }
}

TEST(CastMediaReplies, ParseTable) {
  // A status without a requestId is valid and reads as id 0. The entries keep their order, which
  // the check on the second one relies on.
  auto status_reply = parse_media_reply(media_reply(status(std::nullopt, entry(3) + "," + entry(4, "PAUSED"))));
  ASSERT_TRUE(status_reply.ok()) << status_reply.error().text;
  const auto& s = std::get<MediaStatusReply>(*status_reply);
  EXPECT_EQ(s.request_id, 0u);
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[1].player_state, PlayerState::Paused);

  struct Kind {
    std::string json;
    size_t index;
  };
  // `index` is the position of the alternative in the reply variant, so reordering the variant
  // breaks this table. Index 5 takes whatever has no known type: another name, no type, a null
  // type, or a document that is not an object. Such replies are not errors and need no requestId.
  const Kind kinds[] = {
      {R"({"type":"LOAD_CANCELLED","requestId":2})", 1},  {R"({"type":"LOAD_FAILED","requestId":2})", 2},
      {R"({"type":"INVALID_PLAYER_STATE","requestId":2})", 3}, {R"({"type":"INVALID_REQUEST","requestId":2})", 4},
      {R"({"type":"MEDIA_STATUS_X"})", 5},                  {R"({"requestId":2})", 5},
      {R"({"type":null})", 5},                              {R"([{"type":"MEDIA_STATUS"}])", 5},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.json);
    auto r = parse_media_reply(media_reply(k.json));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->index(), k.index);
  }

  struct Failure {
    std::string json;
    CastClientError error;
  };
  // A status may omit its requestId but may not give null, while LOAD_FAILED must have one. One
  // bad entry fails the whole status: session 3 is fine in the STOPPED case, yet nothing of it is
  // returned.
  const Failure failures[] = {
      {R"({"type":"MEDIA_STATUS"})", {CastErrorKind::Json, "missing field `status`"}},
      {R"({"type":"MEDIA_STATUS","requestId":null,"status":[]})", {CastErrorKind::Json, "invalid type: null, expected u32"}},
      {R"({"type":"LOAD_FAILED"})", {CastErrorKind::Json, "missing field `requestId`"}},
      {status(1, entry(3, "playing")), {CastErrorKind::Internal, "Unknown player state playing"}},
      {status(1, entry(3) + "," + entry(4, "STOPPED")), {CastErrorKind::Internal, "Unknown player state STOPPED"}},
      {status(1, R"({"mediaSessionId":1,"playbackRate":1,"playerState":"IDLE"})"),
       {CastErrorKind::Json, "missing field `supportedMediaCommands`"}},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.json);
    auto r = parse_media_reply(media_reply(f.json));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), f.error);
  }

  // The payload is refused for being binary before its content matters, so the error is Internal
  // and not a JSON syntax error.
  ChannelMessage binary = media_reply("");
  binary.payload = MessagePayload::binary("x");
  auto b = parse_media_reply(binary);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), (CastClientError{CastErrorKind::Internal, "Binary payload is not supported!"}));
}

// The address the load table asks for. A status with id 0 can match a load only by playing it, so
// the helper and the call must use the same text.
const std::string kUrl = "http://10.0.0.2:6600/cast-media/cap/a.mp4";

// A load is settled by a status with its own id, or by one with id 0 that plays the requested url.
TEST(CastMediaExchanges, LoadTable) {
  struct Case {
    const char* name;
    std::vector<ChannelMessage> replies;
    // Holds either the expected id or the expected error, so one column serves both outcomes.
    CastResult<uint32_t> accepted_id;  // the request id of the accepted status
    size_t set_aside;
  };
  // entry(2) has no media at all, so the first case shows that the id alone is enough. A status
  // with id 0 stands for one sent without being asked, and a missing id behaves the same. In the
  // declined cases the later reply with id 1 must still be found, and the earlier one counts as
  // set aside.
  const Case cases[] = {
      {"status with our id", {media_reply(status(1, entry(2)))}, 1u, 0},
      {"status with id 0 that plays the url", {media_reply(status(0, playing(kUrl)))}, 0u, 0},
      {"status without id that plays the url", {media_reply(status(std::nullopt, playing(kUrl)))}, 0u, 0},
      {"another id and another url is declined",
       {media_reply(status(9, playing(kUrl + "x"))), media_reply(status(1, entry(2)))}, 1u, 1},
      {"invalid player state for another id is declined",
       {media_reply(R"({"type":"INVALID_PLAYER_STATE","requestId":5})"), media_reply(status(1, entry(2)))}, 1u, 1},
      {"load cancelled", {media_reply(R"({"type":"LOAD_CANCELLED","requestId":1})")},
       cast_fail(CastErrorKind::Internal, "Load cancelled by another request."), 0},
      {"load failed", {media_reply(R"({"type":"LOAD_FAILED","requestId":1})")},
       cast_fail(CastErrorKind::Internal, "Failed to load media."), 0},
      {"invalid player state", {media_reply(R"({"type":"INVALID_PLAYER_STATE","requestId":1})")},
       cast_fail(CastErrorKind::Internal, "Load failed because of invalid player state."), 0},
      {"invalid request without reason", {media_reply(R"({"type":"INVALID_REQUEST","requestId":1})")},
       cast_fail(CastErrorKind::Internal, "Load failed because of invalid media request (reason: UNKNOWN)."), 0},
      {"invalid request with reason", {media_reply(R"({"type":"INVALID_REQUEST","requestId":1,"reason":"INVALID_PARAMS"})")},
       cast_fail(CastErrorKind::Internal, "Load failed because of invalid media request (reason: INVALID_PARAMS)."), 0},
      {"binary reply", {[] { auto m = media_reply(""); m.payload = MessagePayload::binary(""); return m; }()},
       cast_fail(CastErrorKind::Internal, "Binary payload is not supported!"), 0},
      {"reply without text type is declined",
       {media_reply(R"({"type":7,"requestId":1})"), media_reply(status(1, entry(2)))}, 1u, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConnection conn(c.replies);
    auto r = load_media(conn.connection, "t-1", "s-1", kUrl);
    // Success or failure is compared first, because the branches below read the value or the error
    // of both results.
    ASSERT_EQ(r.ok(), c.accepted_id.ok()) << (r.ok() ? "" : r.error().text);
    if (r.ok())
      EXPECT_EQ(r->request_id, *c.accepted_id);
    else
      EXPECT_EQ(r.error(), c.accepted_id.error());
    // A reply that settles the load, even as a failure, is not set aside; only those passed over
    // before it are counted.
    EXPECT_EQ(conn.connection.manager->set_aside().size(), c.set_aside);
  }
}

TEST(CastMediaExchanges, GetStatusTable) {
  struct Case {
    const char* name;
    std::vector<ChannelMessage> replies;
    CastResult<size_t> entries;
  };
  // Stricter on ids than a load: a status for request 0 is declined even though it plays the url.
  // INVALID_PLAYER_STATE with our id does not end this wait, though it fails a load. The WAITING
  // case carries id 5 and still fails the call, since parsing comes before the id is looked at;
  // the heartbeat escapes this because its namespace is checked before parsing.
  const Case cases[] = {
      {"entries of our status", {media_reply(status(1, entry(1) + "," + entry(2)))}, size_t{2}},
      {"empty list", {media_reply(status(1, ""))}, size_t{0}},
      {"invalid player state with our id is declined",
       {media_reply(R"({"type":"INVALID_PLAYER_STATE","requestId":1})"), media_reply(status(1, entry(1)))}, size_t{1}},
      {"status for request 0 is declined", {media_reply(status(0, playing(kUrl))), media_reply(status(1, ""))},
       size_t{0}},
      {"invalid request", {media_reply(R"({"type":"INVALID_REQUEST","requestId":1})")},
       cast_fail(CastErrorKind::Internal, "Invalid request (Unknown).")},
      {"unreadable status for another request fails the wait",
       {media_reply(status(5, entry(1, "WAITING"))), media_reply(status(1, ""))},
       cast_fail(CastErrorKind::Internal, "Unknown player state WAITING")},
      {"heartbeat is set aside unparsed", {device_text(kHeartbeatNamespace, "not json"), media_reply(status(1, ""))},
       size_t{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConnection conn(c.replies);
    // No session is named, so the entries of every session in the reply count towards the size.
    auto r = media_get_status(conn.connection, "t-1", std::nullopt);
    ASSERT_EQ(r.ok(), c.entries.ok()) << (r.ok() ? "" : r.error().text);
    if (r.ok())
      EXPECT_EQ(r->size(), *c.entries);
    else
      EXPECT_EQ(r.error(), c.entries.error());
  }
}

TEST(CastMediaExchanges, SessionEntryWaitTable) {
  struct Case {
    const char* name;
    std::vector<ChannelMessage> replies;
    CastResult<int32_t> session;
  };
  // The reply must have our id and also list session 7. A status with id 1 that lists just session
  // 3 is passed over, so when nothing follows it the wait runs into the end of the input and fails
  // with an Io error.
  const Case cases[] = {
      {"entry of session 7 among others", {media_reply(status(1, entry(3) + "," + entry(7, "PAUSED")))}, 7},
      {"status without the session waits on",
       {media_reply(status(1, entry(3))), media_reply(status(1, entry(7, "PAUSED")))}, 7},
      {"status for request 5 is declined", {media_reply(status(5, entry(7))), media_reply(status(1, entry(7, "PAUSED")))},
       7},
      {"load failed is declined",
       {media_reply(R"({"type":"LOAD_FAILED","requestId":1})"), media_reply(status(1, entry(7, "PAUSED")))}, 7},
      {"invalid player state", {media_reply(R"({"type":"INVALID_PLAYER_STATE","requestId":1})")},
       cast_fail(CastErrorKind::Internal, "Request failed because of invalid player state.")},
      {"invalid request", {media_reply(R"({"type":"INVALID_REQUEST","requestId":1,"reason":"X"})")},
       cast_fail(CastErrorKind::Internal, "Invalid request (X).")},
      {"stream ends while waiting", {media_reply(status(1, entry(3)))},
       cast_fail(CastErrorKind::Io, "failed to fill whole buffer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pause and stop share the table because they wait in the same way. Each gets a new
    // connection, so that both start at request id 1 with all replies unread.
    for (int op = 0; op < 2; ++op) {
      MemoryConnection conn(c.replies);
      auto r = op == 0 ? pause_media(conn.connection, "t-1", 7) : stop_media(conn.connection, "t-1", 7);
      ASSERT_EQ(r.ok(), c.session.ok()) << (r.ok() ? "" : r.error().text);
      if (r.ok()) {
        EXPECT_EQ(r->media_session_id, *c.session);
        // The scripted entry is PAUSED for stop as well: the wait goes by session, and does not
        // ask whether the state fits the command.
        EXPECT_EQ(r->player_state, PlayerState::Paused);
      } else {
        EXPECT_EQ(r.error(), c.session.error());
      }
      // Checked for failed calls too, since the request is written before any reply is read. at(0)
      // throws if nothing was sent, where [] would be undefined.
      EXPECT_EQ(conn.sent().at(0).payload.data, std::string(R"({"requestId":1,"mediaSessionId":7,"type":")") +
                                                    (op == 0 ? "PAUSE" : "STOP") + R"(","customData":{}})");
    }
  }
}

}  // namespace
}  // namespace vm::castv2
