// Chromecast sessions against the scripted Cast receiver of tests/peers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cast/chromecast.h"
#include "cast/device_command.h"
#include "castv2/receiver_peer.h"  // tests/castv2
#include "run_async.h"
#include "support/test_env.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
using castv2::test::ReceiverPeer;
using test::run_async;

const char* kConn = "urn:x-cast:com.google.cast.tp.connection";
const char* kMedia = "urn:x-cast:com.google.cast.media";
const char* kRecv = "urn:x-cast:com.google.cast.receiver";

class ChromecastSession : public ::testing::Test {
 protected:
  void start(const std::string& script) {
    const std::string missing = ReceiverPeer::missing_requirement(vm::test::source_dir());
    if (!missing.empty()) GTEST_SKIP() << missing;
    auto peer = ReceiverPeer::start(script, vm::test::make_temp_dir("peer"), vm::test::source_dir());
    ASSERT_TRUE(peer.ok()) << peer.error().chain();
    peer_ = std::move(peer).value();
  }
  uint16_t port() const { return peer_->port(); }

  // The JSON payloads the peer received: (namespace, destination, parsed data).
  struct Got {
    std::string ns, destination;
    nlohmann::json data;
  };
  std::vector<Got> received(size_t at_least) {
    std::vector<Got> out;
    for (const auto& m : peer_->received(at_least))
      out.push_back({m["namespace"], m["destination"], nlohmann::json::parse(m["data"].get<std::string>())});
    return out;
  }
  // The types of the requests in order ("CONNECT", "PING", "GET_STATUS", ...).
  std::vector<std::string> types(size_t at_least) {
    std::vector<std::string> out;
    for (const Got& g : received(at_least)) out.push_back(g.data["type"]);
    return out;
  }

  std::unique_ptr<ReceiverPeer> peer_;
};

using Types = std::vector<std::string>;

TEST_F(ChromecastSession, NormalDeviceTakesEveryCommand) {
  start("normal");
  if (IsSkipped() || HasFatalFailure()) return;
  auto loaded = run_async(chromecast_load("127.0.0.1", port(), "http://10.0.0.1:6600/cast-stream/k/7/0/index.m3u8"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  const Types load_types = {"CONNECT", "PING", "LAUNCH", "CONNECT", "LOAD", "CLOSE"};
  auto got = received(load_types.size());
  ASSERT_EQ(types(load_types.size()), load_types) << peer_->log_text();
  EXPECT_EQ(got[2].data["appId"], "CC1AD845");
  EXPECT_EQ(got[3].destination, "transport-1");
  const auto& media = got[4].data["media"];
  EXPECT_EQ(media["contentId"], "http://10.0.0.1:6600/cast-stream/k/7/0/index.m3u8");
  EXPECT_EQ(media["contentType"], "video/mp4");  // HLS playlists too
  EXPECT_FALSE(media.contains("metadata"));
  EXPECT_EQ(got[5].ns, kConn);
  EXPECT_EQ(got[5].destination, "receiver-0");

  auto status = run_async(chromecast_status("127.0.0.1", port()));
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(status->position_secs, 12.5);
  EXPECT_EQ(status->state, PlaybackState::Playing);
  EXPECT_EQ(status->duration_secs, std::nullopt);

  ASSERT_TRUE(run_async(chromecast_seek("127.0.0.1", port(), 61.25)).ok());
  ASSERT_TRUE(run_async(chromecast_set_volume("127.0.0.1", port(), 1.7)).ok());
  ASSERT_TRUE(run_async(chromecast_pause("127.0.0.1", port())).ok());
  ASSERT_TRUE(run_async(chromecast_stop("127.0.0.1", port())).ok());
  const Types all = {"CONNECT", "PING", "LAUNCH", "CONNECT", "LOAD", "CLOSE",
                     // status: receiver status, media status, media status of the session
                     "CONNECT", "PING", "GET_STATUS", "CONNECT", "GET_STATUS", "GET_STATUS", "CLOSE",
                     "CONNECT", "PING", "GET_STATUS", "CONNECT", "GET_STATUS", "SEEK", "CLOSE",
                     "CONNECT", "PING", "SET_VOLUME", "CLOSE",
                     "CONNECT", "PING", "GET_STATUS", "CONNECT", "GET_STATUS", "PAUSE", "CLOSE",
                     "CONNECT", "PING", "GET_STATUS", "CONNECT", "GET_STATUS", "STOP", "CLOSE"};
  got = received(all.size());
  ASSERT_EQ(types(all.size()), all);
  // The media session the load made, not the first entry of the media status.
  EXPECT_EQ(got[11].data["mediaSessionId"], 7);
  EXPECT_EQ(got[18].data["currentTime"], 61.25);
  EXPECT_EQ(got[18].data["mediaSessionId"], 7);
  EXPECT_EQ(got[22].data["volume"]["level"], 1.0);
  EXPECT_EQ(got[22].ns, kRecv);
  EXPECT_EQ(got[29].ns, kMedia);
}

struct FailureCase {
  const char* script;
  const char* operation;  // load, pause
  const char* text;
  std::vector<std::string> sent;
};

TEST_F(ChromecastSession, FailuresNameTheirStepAndCloseTheChannel) {
  const FailureCase cases[] = {
      {"launch_error", "load", "chromecast launch: Could not run application (Unknown).",
       {"CONNECT", "PING", "LAUNCH", "CLOSE"}},
      {"no_app", "pause", "chromecast: no app running", {"CONNECT", "PING", "GET_STATUS", "CLOSE"}},
      {"no_media", "pause", "chromecast: nothing loaded",
       {"CONNECT", "PING", "GET_STATUS", "CONNECT", "GET_STATUS", "CLOSE"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " " + c.operation);
    peer_.reset();
    start(c.script);
    if (IsSkipped() || HasFatalFailure()) return;
    CastOutcome r;
    const std::string op = c.operation;
    if (op == "load") r = run_async(chromecast_load("127.0.0.1", port(), "http://10.0.0.1/a.mp4"));
    if (op == "pause") r = run_async(chromecast_pause("127.0.0.1", port()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CastError::Kind::Protocol);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(types(c.sent.size()), c.sent);
  }
}

// The TV ended the cast itself (its app closed, or the media finished): a stop has
// nothing to do and must succeed, or the session could never be ended; a status read
// says Stopped without a position, and the poller ends the session on it.
TEST_F(ChromecastSession, IdleReceiverIsStoppedForTheStopAndTheStatusRead) {
  const std::pair<const char*, Types> cases[] = {
      {"no_app", {"CONNECT", "PING", "GET_STATUS", "CLOSE"}},
      {"no_media", {"CONNECT", "PING", "GET_STATUS", "CONNECT", "GET_STATUS", "CLOSE"}},
  };
  for (const auto& [script, sent] : cases) {
    SCOPED_TRACE(script);
    peer_.reset();
    start(script);
    if (IsSkipped() || HasFatalFailure()) return;
    auto r = run_async(chromecast_stop("127.0.0.1", port()));
    EXPECT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(types(sent.size()), sent);
    auto s = run_async(chromecast_status("127.0.0.1", port()));
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(*s, (PlaybackStatus{.position_secs = std::nullopt, .state = PlaybackState::Stopped}));
    Types twice = sent;
    twice.insert(twice.end(), sent.begin(), sent.end());
    EXPECT_EQ(types(twice.size()), twice);
  }
}

TEST_F(ChromecastSession, PlayerStateGivesThePlaybackState) {
  // "idle" is IDLE with the reason FINISHED: the playback ended on the receiver.
  const std::pair<const char*, PlaybackState> cases[] = {{"buffering", PlaybackState::Playing},
                                                         {"idle", PlaybackState::Stopped}};
  for (const auto& [script, state] : cases) {
    SCOPED_TRACE(script);
    peer_.reset();
    start(script);
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = run_async(chromecast_status("127.0.0.1", port()));
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->state, state);
    EXPECT_EQ(s->position_secs, 12.5);
  }
}

TEST_F(ChromecastSession, SilentOrFloodingDeviceEndsWithinTheBudget) {
  ChromecastTimings timings;
  timings.budget = 800ms;
  for (const char* script : {"silent", "flood"}) {
    SCOPED_TRACE(script);
    peer_.reset();
    start(script);
    if (IsSkipped() || HasFatalFailure()) return;
    const auto begin = std::chrono::steady_clock::now();
    // The operation returns only once its pool task has ended: the thread is free again.
    auto s = run_async(chromecast_status("127.0.0.1", port(), timings));
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "chromecast status: timed out");
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 6s);  // slack for a loaded machine; a flood alone would never end it
    // The CLOSE still goes out after the step that used up the budget. (Against the
    // flood it is sent too, but the reset that closing a socket with unread data causes
    // may overtake it at the peer.)
    if (std::string(script) == "silent") {
      EXPECT_EQ(types(4), (Types{"CONNECT", "PING", "GET_STATUS", "CLOSE"}));
    }
  }
}

TEST(ChromecastConnect, RefusedPortFailsInTheConnectStep) {
  // Port 1 on loopback: nothing listens there in a test environment.
  auto r = run_async(chromecast_pause("127.0.0.1", 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "chromecast connect: Connection refused (os error 111)");
}

TEST(ChromecastCommand, AddressWithoutPortIsRefusedBeforeConnecting) {
  CastDevice d{.id = "chromecast:10.0.0.9",
               .name = "TV",
               .protocol = CastProtocol::Chromecast,
               .address = "10.0.0.9",
               .online = true};
  auto r = run_async(send_device_command(d, SeekCommand{.seconds = -10}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "bad address: 10.0.0.9");
}

}  // namespace
}  // namespace vm
