// The client against a real TLS peer: the castv2 package's server, scripted.
#include <optional>

#include <gtest/gtest.h>

#include "printers.h"

#include "castv2/connection.h"
#include "castv2/media.h"
#include "castv2/receiver.h"
#include "castv2/virtual_connection.h"
#include "receiver_peer.h"
#include "support/test_env.h"

namespace vm::castv2 {
namespace {

using namespace std::chrono_literals;
using test::ReceiverPeer;

// The parts of a logged message that differ between requests; source and payload kind are the same
// for each and are checked in expect_received().
struct Sent {
  std::string namespace_, destination, data;
};

// Runs the client against a scripted peer. A test calls start() to fill peer_, open() to connect
// and do the CONNECT and PING, then its own exchange, and last expect_received() to compare what
// the peer logged. open() and expect_received() dereference peer_, so neither may run unless
// start() has succeeded.
class CastPeer : public ::testing::Test {
 protected:
  // GTEST_SKIP and ASSERT_TRUE return from this function only, not from the test that called it.
  // Each test therefore checks IsSkipped() || HasFatalFailure() straight afterwards; without that
  // check it would go on with a null peer_.
  void start(const std::string& script, const std::vector<std::string>& extra_args = {}) {
    const std::string missing = ReceiverPeer::missing_requirement(vm::test::source_dir());
    if (!missing.empty()) GTEST_SKIP() << missing;
    auto peer = ReceiverPeer::start(script, vm::test::make_temp_dir("peer"), vm::test::source_dir(), extra_args);
    ASSERT_TRUE(peer.ok()) << peer.error().chain();
    peer_ = std::move(peer).value();
  }

  // Connects and opens the platform receiver as every operation does.
  CastConnection open(ConnectOptions options = {}) {
    auto c = cast_connect("127.0.0.1", peer_->port(), options);
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function with a
    // result. A failed connect yields a default CastConnection, which the looping tests detect
    // through its null manager.
    EXPECT_TRUE(c.ok()) << c.error().text;
    if (!c.ok()) return {};
    EXPECT_TRUE(open_virtual_connection(*c, "receiver-0").ok());
    EXPECT_TRUE(send_ping(*c).ok());
    return std::move(c).value();
  }

  void expect_received(const std::vector<Sent>& expected) {
    // The peer writes its log in a process of its own, so this waits up to the default five
    // seconds for the expected number of messages. A surplus message already logged by then makes
    // the size check fail too.
    const auto got = peer_->received(expected.size());
    // Must be fatal, because the loop below indexes got by the expected size.
    ASSERT_EQ(got.size(), expected.size()) << peer_->log_text();
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i]["source"], "sender-0");
      EXPECT_EQ(got[i]["namespace"], expected[i].namespace_);
      EXPECT_EQ(got[i]["destination"], expected[i].destination);
      // Compared as text and not as parsed JSON, so member order, explicit nulls and number
      // spelling (1.0, not 1) all count.
      EXPECT_EQ(got[i]["data"], expected[i].data);
      EXPECT_EQ(got[i]["binary"], false);
    }
  }

  void TearDown() override {
    // peer_ is null when the test was skipped or the peer failed to start. A count of 0 with no
    // wait takes whatever is logged at this moment, so a failed test is not held up further.
    if (HasFailure() && peer_) {
      std::string got;
      for (const auto& m : peer_->received(0, 0ms)) got += m.dump() + "\n";
      ADD_FAILURE() << "the peer received:\n" << got << "its log:\n" << peer_->log_text();
    }
  }

  std::unique_ptr<ReceiverPeer> peer_;
};

// These strings must stay above the Sent constants: objects in one source file are initialized in
// order of definition, and kConnect, kPing and kClose copy them.
const std::string kConn(kConnectionNamespace), kBeat(kHeartbeatNamespace), kRecv(kReceiverNamespace),
    kMedia(kMediaNamespace);
const Sent kConnect{kConn, "receiver-0", R"({"type":"CONNECT","userAgent":"Fernwire"})"};
const Sent kPing{kBeat, "receiver-0", R"({"type":"PING"})"};
const Sent kClose{kConn, "receiver-0", R"({"type":"CLOSE","userAgent":"Fernwire"})"};

TEST_F(CastPeer, StatusQueryFindsAppAndMediaSession) {
  start("normal");
  if (IsSkipped() || HasFatalFailure()) return;
  CastConnection c = open();
  auto receiver = get_receiver_status(c);
  ASSERT_TRUE(receiver.ok()) << receiver.error().text;
  ASSERT_EQ(receiver->applications.size(), 1u);
  // Refers into receiver, which has to stay alive as long as app.transport_id is used below.
  const Application& app = receiver->applications[0];
  EXPECT_EQ(app.transport_id, "transport-1");
  EXPECT_EQ(receiver->volume, (Volume{0.5f, false}));
  ASSERT_TRUE(open_virtual_connection(c, app.transport_id).ok());
  // Without a session id the request has no mediaSessionId member at all; the next query passes
  // the first entry's id, 3, and the member appears in the expected text.
  auto entries = media_get_status(c, app.transport_id, std::nullopt);
  ASSERT_TRUE(entries.ok()) << entries.error().text;
  ASSERT_EQ(entries->size(), 2u);
  auto session = media_get_status(c, app.transport_id, (*entries)[0].media_session_id);
  ASSERT_TRUE(session.ok()) << session.error().text;
  // Naming session 3 does not cut the list down to one entry here: the values checked belong to
  // index 1. 12.5 is exact in binary, so comparing floats for equality holds.
  EXPECT_EQ(session->at(1).current_time, 12.5f);
  EXPECT_EQ(session->at(1).player_state, PlayerState::Playing);
  ASSERT_TRUE(close_virtual_connection(c).ok());
  // The receiver status came after a device PING and a status for another id; each
  // media status after one for another id.
  EXPECT_EQ(c.manager->set_aside().size(), 4u);
  // Request ids run across the receiver and media namespaces: 1 for the receiver status, 2 and 3
  // for the media ones. CONNECT, PING and CLOSE carry no id and use none up.
  expect_received({kConnect, kPing, {kRecv, "receiver-0", R"({"requestId":1,"type":"GET_STATUS"})"},
                   {kConn, "transport-1", R"({"type":"CONNECT","userAgent":"Fernwire"})"},
                   {kMedia, "transport-1", R"({"requestId":2,"type":"GET_STATUS"})"},
                   {kMedia, "transport-1", R"({"requestId":3,"type":"GET_STATUS","mediaSessionId":3})"}, kClose});
}

TEST_F(CastPeer, LoadLaunchesAndLoadsTheUrl) {
  start("normal");
  if (IsSkipped() || HasFatalFailure()) return;
  CastConnection c = open();
  auto app = launch_app(c, kDefaultMediaReceiverAppId);
  ASSERT_TRUE(app.ok()) << app.error().text;
  ASSERT_TRUE(open_virtual_connection(c, app->transport_id).ok());
  // The quote inside the URL has to reach the peer escaped; the expected LOAD text below is a raw
  // string, so its backslash is part of the JSON.
  const std::string url = "http://127.0.0.1:6600/cast-stream/cap/s\"1/master.m3u8";
  auto loaded = load_media(c, app->transport_id, app->session_id, url);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  EXPECT_EQ(loaded->request_id, 0u);  // accepted through its content id
  // Out of range on purpose: 1.7 goes out as level 1.0, as the SET_VOLUME text below shows.
  auto volume = set_receiver_volume(c, 1.7);
  ASSERT_TRUE(volume.ok()) << volume.error().text;
  ASSERT_TRUE(close_virtual_connection(c).ok());
  expect_received(
      {kConnect, kPing, {kRecv, "receiver-0", R"({"requestId":1,"type":"LAUNCH","appId":"CC1AD845"})"},
       {kConn, "transport-1", R"({"type":"CONNECT","userAgent":"Fernwire"})"},
       {kMedia, "transport-1",
        R"({"requestId":2,"sessionId":"session-1","type":"LOAD","media":{"contentId":"http://127.0.0.1:6600/cast-stream/cap/s\"1/master.m3u8","streamType":"BUFFERED","contentType":"video/mp4"},"currentTime":0.0,"customData":{},"autoplay":true})"},
       {kRecv, "receiver-0", R"({"requestId":3,"type":"SET_VOLUME","volume":{"level":1.0,"muted":null}})"}, kClose});
}

// The media requests go to transport-1 with no CONNECT to it and no CLOSE at the end, so the
// expected list has just the two opening messages and three requests.
TEST_F(CastPeer, SeekPauseStopReturnTheirSession) {
  start("normal");
  if (IsSkipped() || HasFatalFailure()) return;
  CastConnection c = open();
  // Sessions 7 and 3 alternate between the calls, so a result taken from a fixed position in the
  // reply, and not by its session id, would fail one of the checks.
  auto seek = seek_media(c, "transport-1", 7, 61.25);
  ASSERT_TRUE(seek.ok()) << seek.error().text;
  EXPECT_EQ(seek->media_session_id, 7);
  auto pause = pause_media(c, "transport-1", 3);
  ASSERT_TRUE(pause.ok()) << pause.error().text;
  EXPECT_EQ(pause->media_session_id, 3);
  auto stop = stop_media(c, "transport-1", 7);
  ASSERT_TRUE(stop.ok()) << stop.error().text;
  expect_received(
      {kConnect, kPing,
       {kMedia, "transport-1",
        R"({"requestId":1,"mediaSessionId":7,"type":"SEEK","resumeState":null,"currentTime":61.25,"customData":{}})"},
       {kMedia, "transport-1", R"({"requestId":2,"mediaSessionId":3,"type":"PAUSE","customData":{}})"},
       {kMedia, "transport-1", R"({"requestId":3,"mediaSessionId":7,"type":"STOP","customData":{}})"}});
}

// Each row pairs a peer script with a check of how the client reports that answer. The last two
// rows both end the connection before a reply and give the same Io kind, but the text differs with
// the way the peer closed.
TEST_F(CastPeer, ScriptedAnswers) {
  struct Case {
    const char* script;
    std::function<void(CastConnection&)> check;
  };
  const Case cases[] = {
      {"launch_error",
       [](CastConnection& c) {
         auto r = launch_app(c, kDefaultMediaReceiverAppId);
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error(), (CastClientError{CastErrorKind::Internal, "Could not run application (Unknown)."}));
       }},
      {"launch_error_reason",
       [](CastConnection& c) {
         auto r = launch_app(c, kDefaultMediaReceiverAppId);
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error(), (CastClientError{CastErrorKind::Internal, "Could not run application (NOT_ALLOWED)."}));
       }},
      {"no_app",
       [](CastConnection& c) {
         auto r = get_receiver_status(c);
         ASSERT_TRUE(r.ok()) << r.error().text;
         EXPECT_TRUE(r->applications.empty());
       }},
      {"idle",
       [](CastConnection& c) {
         auto r = media_get_status(c, "transport-1", 7);
         ASSERT_TRUE(r.ok()) << r.error().text;
         ASSERT_FALSE(r->empty());
         EXPECT_EQ(r->front().player_state, PlayerState::Idle);
         EXPECT_EQ(r->front().idle_reason, IdleReason::Finished);
       }},
      {"close_alert",
       [](CastConnection& c) {
         auto r = get_receiver_status(c);
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error(), (CastClientError{CastErrorKind::Io, "failed to fill whole buffer"}));
       }},
      {"bare_close",
       [](CastConnection& c) {
         auto r = get_receiver_status(c);
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error(), (CastClientError{CastErrorKind::Io, "unexpected eof while reading"}));
       }},
  };
  // An ASSERT that fails inside a check leaves only the lambda. The loop then starts one more
  // peer, and the HasFatalFailure() test after start() ends it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    start(c.script);
    if (IsSkipped() || HasFatalFailure()) return;
    if (!peer_) return;
    CastConnection conn = open();
    // open() returns an empty connection when it cannot connect, and the checks would use its
    // manager.
    ASSERT_TRUE(conn.manager);
    c.check(conn);
    // Drops this peer so that a failing start in the next round leaves peer_ null instead of
    // pointing at the peer of the previous script.
    peer_.reset();
  }
}

TEST_F(CastPeer, SilentDeviceTimesOutTheReply) {
  start("silent");
  if (IsSkipped() || HasFatalFailure()) return;
  ConnectOptions options;
  options.reply_timeout = 300ms;
  CastConnection c = open(options);
  // Taken after open(), so the measured time covers the status query alone and the lower bound of
  // 300 ms shows that the wait really lasted the reply timeout.
  const auto begin = std::chrono::steady_clock::now();
  auto r = get_receiver_status(c);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (CastClientError{CastErrorKind::Io, "timed out"}));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  // The connection is still usable for the CLOSE that follows a failed step.
  EXPECT_TRUE(close_virtual_connection(c).ok());
  expect_received({kConnect, kPing, {kRecv, "receiver-0", R"({"requestId":1,"type":"GET_STATUS"})"}, kClose});
}

// A device that keeps sending statuses for other requests must not hold a wait past
// its deadline: the reply timeout, or the connection's overall deadline when sooner.
TEST_F(CastPeer, FloodingDeviceCannotStretchTheDeadlines) {
  struct Case {
    const char* name;
    std::chrono::milliseconds reply_timeout;
    std::optional<std::chrono::milliseconds> overall;
    std::chrono::milliseconds expected;
  };
  // In each row a different limit is the sooner one: 500 ms with no overall deadline, then 700 ms
  // overall against a reply timeout of 10 s.
  const Case cases[] = {
      {"reply timeout", 500ms, std::nullopt, 500ms},
      {"overall deadline", 10s, 700ms, 700ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.reset();
    start("flood");
    if (IsSkipped() || HasFatalFailure()) return;
    ConnectOptions options;
    options.reply_timeout = c.reply_timeout;
    // The overall deadline is a point in time and already runs during the connect, so the clock
    // starts before open(). In the first row this can only lengthen the measured time, which
    // leaves its lower bound valid.
    const auto begin = std::chrono::steady_clock::now();
    if (c.overall) options.deadline = begin + *c.overall;
    CastConnection conn = open(options);
    ASSERT_TRUE(conn.manager);
    auto r = get_receiver_status(conn);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (CastClientError{CastErrorKind::Io, "timed out"}));
    // Allows the wait to end up to 50 ms early, so the overall deadline row needs at least 650 ms.
    EXPECT_GE(took, c.expected - 50ms);
    // Without an absolute deadline the wait would last as long as the flood; the slack
    // is for a loaded machine.
    EXPECT_LT(took, c.expected + 5s);
    // The flood was read and set aside while waiting.
    EXPECT_FALSE(conn.manager->set_aside().empty());
    // Past the overall deadline nothing more is sent.
    if (c.overall) {
      auto closed = close_virtual_connection(conn);
      ASSERT_FALSE(closed.ok());
      EXPECT_EQ(closed.error(), (CastClientError{CastErrorKind::Io, "timed out"}));
    }
  }
}

TEST_F(CastPeer, ServerNameIsSentOnlyForDnsNames) {
  start("normal");
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    const char* host;
    nlohmann::json servername;
  };
  // An address gives the JSON value false, not an empty string: TLS server name indication carries
  // DNS names and no literal IP addresses.
  const Case cases[] = {{"127.0.0.1", false}, {"localhost", "localhost"}};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto conn = cast_connect(c.host, peer_->port());
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    ASSERT_TRUE(open_virtual_connection(*conn, "receiver-0").ok());
    ASSERT_TRUE(get_receiver_status(*conn).ok());
    // Both hosts connect to the same peer, whose log keeps the earlier connection. The second
    // round therefore waits for two entries and looks at the last.
    const auto seen = peer_->connections(++n);
    ASSERT_EQ(seen.size(), n);
    EXPECT_EQ(seen.back()["servername"], c.servername);
    EXPECT_EQ(seen.back()["protocol"], "TLSv1.3");
  }
}

TEST_F(CastPeer, Tls12DeviceIsAccepted) {
  // The extra arguments reach the peer's command line after the standard ones. With its maximum at
  // 1.2 the handshake settles there, while the servername test gets 1.3 from an unrestricted peer.
  start("normal", {"--tls-max", "TLSv1.2"});
  if (IsSkipped() || HasFatalFailure()) return;
  CastConnection c = open();
  auto r = get_receiver_status(c);
  ASSERT_TRUE(r.ok()) << r.error().text;
  const auto seen = peer_->connections(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["protocol"], "TLSv1.2");
}

}  // namespace
}  // namespace vm::castv2
