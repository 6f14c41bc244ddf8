// AirPlay control against the recording receiver, and the renderer HTTP client's limits.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "cast/airplay.h"
#include "recording_receiver.h"
#include "run_async.h"

namespace vm {
namespace {

using test::RecordingReceiver;
using test::run_async;

// Returns null after recording a failure, because the fatal gtest assertions cannot be used in a
// function that returns a value. Callers therefore assert on the pointer before they use it.
std::unique_ptr<RecordingReceiver> start_receiver(const std::vector<std::string>& args = {}) {
  auto r = RecordingReceiver::start(args);
  EXPECT_TRUE(r.ok()) << r.error().chain();
  return r.ok() ? std::move(r).value() : nullptr;
}

// The address is taken as it stands, with no check, so tests can also pass text without a port.
CastDevice airplay_device(const std::string& address) {
  return CastDevice{.id = "airplay:" + address,
                    .name = "Living room",
                    .protocol = CastProtocol::Airplay,
                    .address = address,
                    .capabilities = {.pause = true, .seek = true, .volume = false},
                    .online = true};
}

// A port on 127.0.0.1 that nothing listens on.
uint16_t closed_port() {
  // The zeroed address asks for port 0, which makes the kernel choose a free one at bind.
  // getsockname then reads that choice back, and closing the socket leaves the port without a
  // listener, so a connection to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would go on.
#define REQUIRE_NODE()                                                        \
  do {                                                                        \
    const std::string missing = RecordingReceiver::missing_requirement();     \
    if (!missing.empty()) GTEST_SKIP() << missing;                            \
  } while (0)

// One receiver serves all cases and its log keeps growing, so the order of the table matters and
// each case looks only at the requests added since the one before. Whole requests are compared,
// including header order and the blank line.
TEST(AirplayCommand, SendsExactlyTheseBytes) {
  REQUIRE_NODE();
  auto receiver = start_receiver();
  ASSERT_TRUE(receiver);
  const std::string host = "127.0.0.1:" + std::to_string(receiver->port());
  const std::string url = "http://10.0.0.1:6600/cast-stream/k/7/0/index.m3u8";
  const std::string load_body = "Content-Location: " + url + "\nStart-Position: 0\n";
  // A resume point of a title whose duration is known goes out as its fraction.
  const std::string resume_body = "Content-Location: " + url + "\nStart-Position: 0.250000\n";
  // Content-Length is computed from the body, so the two load bodies can differ in length without
  // a second template.
  const auto play_post = [&](const std::string& body) {
    return "POST /play HTTP/1.1\r\nHost: " + host +
           "\r\nAccept: */*\r\nContent-Type: text/parameters\r\nUser-Agent: MediaControl/1.0\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const auto empty_post = [&](const std::string& target) {
    return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n";
  };
  struct Case {
    DeviceCommand command;
    std::string bytes;
  };
  // The start goes out as a fraction: 150 of 600 seconds gives 0.250000, while 700 of 600 lies
  // past the end and falls back to 0. Seeks are rounded to three decimals (61.23456 becomes
  // 61.235), and a negative or NaN target becomes 0.000.
  const Case cases[] = {
      {LoadCommand{.url = url, .title = "Not sent"}, play_post(load_body)},
      {LoadCommand{.url = url, .title = "Not sent", .start_secs = 150.0, .duration_secs = 600.0}, play_post(resume_body)},
      {LoadCommand{.url = url, .title = "Not sent", .start_secs = 700.0, .duration_secs = 600.0}, play_post(load_body)},
      {PauseCommand{}, empty_post("/rate?value=0.0")},
      {ResumeCommand{}, empty_post("/rate?value=1.0")},
      {StopCommand{}, empty_post("/stop")},
      {SeekCommand{.seconds = 61.23456}, empty_post("/scrub?position=61.235")},
      {SeekCommand{.seconds = 12.5}, empty_post("/scrub?position=12.500")},
      {SeekCommand{.seconds = -3}, empty_post("/scrub?position=0.000")},
      {SeekCommand{.seconds = std::numeric_limits<double>::quiet_NaN()}, empty_post("/scrub?position=0.000")},
  };
  // The number of logged requests that earlier cases account for, and so the index of the next
  // command's request.
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = run_async(airplay_command(airplay_device(host), c.command));
    ASSERT_TRUE(r.ok()) << r.error().text();
    const auto requests = receiver->requests(sent + 1);
    ASSERT_GT(requests.size(), sent) << receiver->log_text();
    EXPECT_EQ(requests[sent], c.bytes);
    // A start point is then read back: this receiver's answer is no property list.
    const auto* load = std::get_if<LoadCommand>(&c.command);
    // What counts is the start that was asked for, not the one sent: the 700 of 600 case posts
    // position 0 and is still followed by a read.
    const size_t reads = load && load->start_secs > 0 ? 1 : 0;
    ASSERT_EQ(requests.size(), sent + 1 + reads) << receiver->log_text();
    if (reads) EXPECT_TRUE(requests.back().starts_with("GET /playback-info HTTP/1.1\r\n")) << requests.back();
    // Takes the size rather than adding one, so that a playback-info read is skipped as well.
    sent = requests.size();
  }
}

TEST(AirplayCommand, MapsTheReceiversAnswer) {
  REQUIRE_NODE();
  struct Case {
    int status;  // 0: nothing listens
    std::optional<CastError::Kind> kind;
    std::string text;
  };
  // 401, 403 and 453 all mean that pairing is needed, and that text names the host without its
  // port. Other statuses outside the 2xx range become protocol errors with their number, including
  // 302.
  const Case cases[] = {
      {200, std::nullopt, ""},
      {204, std::nullopt, ""},
      {401, CastError::Kind::PairingRequired, "127.0.0.1 requires AirPlay pairing"},
      {403, CastError::Kind::PairingRequired, "127.0.0.1 requires AirPlay pairing"},
      {453, CastError::Kind::PairingRequired, "127.0.0.1 requires AirPlay pairing"},
      {404, CastError::Kind::Protocol, "airplay HTTP 404"},
      {500, CastError::Kind::Protocol, "airplay HTTP 500"},
      {302, CastError::Kind::Protocol, "airplay HTTP 302"},
      {0, CastError::Kind::Protocol, "airplay: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::unique_ptr<RecordingReceiver> receiver;
    // Stays in use for status 0, where no receiver is started; the other cases overwrite it with
    // the receiver's port.
    uint16_t port = closed_port();
    if (c.status != 0) {
      receiver = start_receiver({"--status", std::to_string(c.status), "--body", "<plist/>"});
      ASSERT_TRUE(receiver);
      port = receiver->port();
    }
    auto r = run_async(airplay_command(airplay_device("127.0.0.1:" + std::to_string(port)),
                                       LoadCommand{.url = "http://x/a", .title = "t"}));
    ASSERT_EQ(r.ok(), !c.kind.has_value());
    if (r.ok()) continue;
    EXPECT_EQ(r.error().kind, *c.kind);
    // The table fixes only the prefix of a connection failure, since the rest describes the
    // transport error.
    if (c.status == 0) {
      EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

TEST(AirplayCommand, VolumeIsRefusedBeforeTheAddressIsRead) {
  // The second address could not be parsed, yet it gives the same volume error as the first, which
  // shows that the command is checked before the address.
  for (const char* address : {"127.0.0.1:7000", "no port here"}) {
    auto r = run_async(airplay_command(airplay_device(address), VolumeCommand{.level = 0.5}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CastError::Kind::Unsupported);
    EXPECT_EQ(r.error().text(), "unsupported: AirPlay classic has no volume control");
  }
  // The counterpart: a supported command does get as far as parsing, and fails there.
  auto bad = run_async(airplay_command(airplay_device("10.0.0.9"), PauseCommand{}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "bad address: 10.0.0.9");
}

TEST(PlistNumber, ReadsTheValueAfterTheFirstMatchingKey) {
  // Each entry tests one rule. Spaces around a number are ignored, but those in a key count, so
  // "spaced" does not match. Comments and processing instructions between key and value are
  // skipped. The first "bad" key decides, so the later 3 is not used. 1e400 overflows a double and
  // "nan" is no usable number; both give nothing, as does a key followed by another element or by
  // no element.
  const char* list =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
      "<key>duration</key><real> 5400.5 </real>"
      "<key>position</key><!-- c --><?pi x?> <real>754.2</real>"
      "<key>rate</key><real>1</real>"
      "<key>readyToPlay</key><true/>"
      "<key>bad</key><real>fast</real><key>bad</key><real>3</real>"
      "<key>huge</key><real>1e400</real>"
      "<key>nan</key><real>nan</real>"
      "<key> spaced</key><real>9</real>"
      "<key>last</key>"
      "</dict></plist>";
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"duration", 5400.5}, {"position", 754.2},   {"rate", 1.0},          {"readyToPlay", std::nullopt},
      {"bad", std::nullopt}, {"huge", std::nullopt}, {"nan", std::nullopt}, {"spaced", std::nullopt},
      {"last", std::nullopt}, {"missing", std::nullopt},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(plist_number(list, key), value);
  }
  EXPECT_EQ(plist_number("<dict><key>position</key></dict", "position"), std::nullopt);  // not XML
  // The key is found below the top level, and a real 0.0 stays distinct from no value.
  EXPECT_EQ(plist_number("<a><b><key>rate</key><real>0.0</real></b></a>", "rate"), 0.0);
}

// Builds a fresh client for each call, so the options and the current environment apply to that
// request alone. The client and the request are locals, which works because run_async hands back
// the finished result before they go out of scope.
Result<HttpResponse, HttpFailure> get(const std::string& url, DeviceHttpOptions options = {}) {
  auto client = build_device_http_client(options);
  EXPECT_TRUE(client.ok());
  HttpRequest r;
  r.url = url;
  return run_async((*client)->send(r));
}

TEST(DeviceHttpClient, CapsBodiesAndFollowsNothing) {
  REQUIRE_NODE();
  {
    // Twice the cap is 2097152 bytes. The send still succeeds with status 200 and a body cut to
    // the cap; the overflow shows only when text() is asked for.
    auto big = start_receiver({"--body-bytes", std::to_string(2 * kMaxResponseBody)});
    ASSERT_TRUE(big);
    auto r = get(big->base_url() + "/d.xml");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_LE(r->body.size(), kMaxResponseBody);
    ASSERT_FALSE(r->text().ok());
    EXPECT_EQ(r->text().error(), "response body exceeds 1048576 bytes");
  }
  {
    // The limit is inclusive: a body of exactly 1048576 bytes is still readable.
    auto exact = start_receiver({"--body-bytes", std::to_string(kMaxResponseBody)});
    ASSERT_TRUE(exact);
    auto r = get(exact->base_url() + "/d.xml");
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_TRUE(r->text().ok()) << r->text().error();
    EXPECT_EQ(r->text()->size(), kMaxResponseBody);
  }
  {
    // A second receiver serves as the redirect's destination, so a followed redirect would show up
    // in its log.
    auto target = start_receiver();
    ASSERT_TRUE(target);
    auto redirect = start_receiver({"--status", "302", "--location", target->base_url() + "/elsewhere"});
    ASSERT_TRUE(redirect);
    auto r = get(redirect->base_url() + "/d.xml");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(redirect->requests(1).size(), 1u);
    // Nothing is expected, so the call is given 300 ms in which a stray request could still
    // arrive.
    EXPECT_TRUE(target->requests(1, std::chrono::milliseconds(300)).empty());

    // Schemes other than http and https are refused before anything is sent.
    for (std::string url : {std::string("file:///etc/hostname"), "gopher://127.0.0.1:" + std::to_string(target->port()) + "/1",
                            "dict://127.0.0.1:" + std::to_string(target->port()) + "/d"}) {
      SCOPED_TRACE(url);
      auto refused = get(url);
      EXPECT_FALSE(refused.ok());
    }
    // The gopher and dict URLs point at this receiver's port, so its empty log shows that they
    // were refused without sending a request.
    EXPECT_TRUE(target->requests(1, std::chrono::milliseconds(300)).empty());
  }
}

TEST(DeviceHttpClient, IgnoresProxySettingsAndTimesOut) {
  REQUIRE_NODE();
  auto receiver = start_receiver({"--body", "ok"});
  ASSERT_TRUE(receiver);
  // With a dead port as proxy, a client that honoured the variables would fail to connect, so
  // success proves that they are ignored.
  const uint16_t dead = closed_port();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) setenv(var, proxy.c_str(), 1);
  auto r = get(receiver->base_url() + "/x");
  // The variables belong to the whole process. They are removed before the assertion, whose early
  // return would otherwise leave them set for later tests.
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(var);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r->text(), "ok");

  auto silent = start_receiver({"--silent"});
  ASSERT_TRUE(silent);
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = get(silent->base_url() + "/x", DeviceHttpOptions{.timeout = std::chrono::milliseconds(300)});
  EXPECT_FALSE(timed_out.ok());
  // Leaves wide room above the 300 ms timeout for a slow machine, while still failing if the
  // option is ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace vm
