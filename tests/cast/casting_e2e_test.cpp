// Casting end to end with real renderers: velmarin-testd in one network namespace and a
// DLNA renderer (gmediarender, rygel) in the other, driven over the LAN API as the phone
// drives it, with the renderer itself asked what it does; and a Chromecast cast through
// the scripted Cast receiver, which gets an HLS remux.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "cast/discovery_peers.h"
#include "cast/lan_rig.h"
#include "cast/dlna/control.h"
#include "cast/poller.h"
#include "castv2/receiver_peer.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "global_state/lan_address.h"
#include "media/clips.h"
#include "media/hls_sessions.h"
#include "server/routes_fixture.h"
#include "support/netns.h"
#include "support/test_env.h"
#include "support/wait.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The namespaces, a clip in a place, the daemon in A and the event stream.
struct DlnaRig {
  NetnsPair pair{"cast"};
  std::string place;
  std::optional<Daemon> daemon;
  EventStream events;
  ChildProcess renderer;
  std::string renderer_log;

  bool start(const std::string& clip_path) {
    if (!pair.error().empty()) {
      ADD_FAILURE() << pair.error();
      return false;
    }
    place = make_temp_dir("place");
    fs::copy_file(clip_path, place + "/Night Train #1.mp4");
    daemon = start_daemon(pair.a(), place);
    if (!daemon) return false;
    events = open_events(*daemon);
    return true;
  }
  // gmediarender in B, logging beside the daemon's files.
  bool start_gmediarender(const std::string& name, const std::string& uuid) {
    renderer_log = daemon->dir + "/renderer.log";
    auto child = ChildProcess::spawn({"ip", "netns", "exec", pair.b(), "gmediarender", "-I", "vm0", "-f", name, "-u",
                                      uuid, "--gstout-videopipe", "fakesink sync=true", "--gstout-audiopipe",
                                      "fakesink sync=true", "--logfile", renderer_log},
                                     {daemon->dir + "/renderer.out", {}});
    if (!child) {
      ADD_FAILURE() << child.error().chain();
      return false;
    }
    renderer = std::move(*child);
    return true;
  }
  // The renderers that /api/devices found.
  nlohmann::json devices() const {
    Reply r = daemon->api("GET", "/api/devices");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  // The first renderer whose name begins with `name`.
  std::optional<nlohmann::json> find_renderer(const std::string& name) const {
    std::optional<nlohmann::json> found;
    wait_until(
        [&] {
          for (const auto& d : devices())
            if (starts_with(d.value("name", ""), name)) found = d;
          return found.has_value();
        },
        45000ms, 500ms);
    return found;
  }
  double resume_position() const {
    Reply r = daemon->api("GET", "/api/movie/1");
    auto m = nlohmann::json::parse(r.body, nullptr, false);
    if (!m.is_object() || !m["progress"].is_array() || m["progress"].empty()) return -1.0;
    return m["progress"][0].value("positionSecs", -1.0);
  }
};

std::string play_body(const std::string& device_id) {
  return "{\"deviceId\":" + nlohmann::json(device_id).dump() + ",\"movieId\":1}";
}
std::string control_body(const std::string& device_id, const std::string& extra = "") {
  return "{\"deviceId\":" + nlohmann::json(device_id).dump() + extra + "}";
}

// Connections to the listener at `url` (in namespace `ns`) that the kernel holds
// established, accepted or not: a request has reached a television that never answers.
int connections_held(const std::string& ns, const std::string& url) {
  const size_t colon = url.rfind(':');
  const auto port = parse_u64(url.substr(colon + 1, url.find('/', colon) - colon - 1)).value_or(0);
  // /proc/net/tcp names the local port as four upper-case hex digits after the address.
  std::string want = ":0000";
  for (int i = 0; i < 4; ++i) want[4 - i] = "0123456789ABCDEF"[(port >> (4 * i)) & 0xf];
  int held = 0;
  const std::string error = run_in_netns(ns, [&] {
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "01" && local.ends_with(want)) ++held;  // 01: established
    }
  });
  EXPECT_EQ(error, "");
  return held;
}

std::string gmediarender_missing() {
  if (!have_root()) return "needs root";
  for (const char* p : {"gmediarender", "ffmpeg", "curl"})
    if (!have_program(p)) return std::string("needs ") + p;
  return "";
}

TEST(CastingEndToEnd, DlnaRendererThroughTheLanApi) {
  if (auto why = gmediarender_missing(); !why.empty()) GTEST_SKIP() << why;
  DlnaRig rig;
  ASSERT_TRUE(rig.start(clip({"e2e twelve.mp4", "libx264", "aac", false, 12})));
  ASSERT_TRUE(rig.start_gmediarender("E2E Renderer", "6b0c4c1e-0000-4000-8000-00000000e2e1"));

  // Discovery over the API finds it (SSDP on the veth pair).
  auto device = rig.find_renderer("E2E Renderer");
  ASSERT_TRUE(device) << rig.devices().dump();
  const std::string id = (*device)["id"];
  EXPECT_EQ((*device)["protocol"], "dlna");
  EXPECT_TRUE(starts_with((*device)["address"].get<std::string>(), "http://10.231.0.2:"));
  auto view = renderer_view(rig.pair.a(), (*device)["address"]);
  ASSERT_TRUE(view);

  Reply played = rig.daemon->api("POST", "/api/cast/play", play_body(id));
  ASSERT_EQ(played.status, 200) << played.body;
  auto state = nlohmann::json::parse(played.body);
  EXPECT_EQ(state["mode"], "direct");
  ASSERT_TRUE(wait_until([&] { return view->state() == "PLAYING" && view->position() >= 1.0; }, 15000ms, 100ms))
      << view->state() << " " << slurp(rig.renderer_log);

  // The poller's positions reach the event stream.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& e : rig.events.casts())
          if (e["movieId"] == 1 && e["positionSecs"].get<double>() > 1.0) return true;
        return false;
      },
      10000ms, 100ms))
      << slurp(rig.events.file);

  // Pause, seek and stop reach the renderer.
  ASSERT_EQ(rig.daemon->api("POST", "/api/cast/pause", control_body(id)).status, 200);
  EXPECT_TRUE(wait_until([&] { return view->state() == "PAUSED_PLAYBACK"; }, 5000ms, 100ms)) << view->state();
  Reply seek = rig.daemon->api("POST", "/api/cast/seek", control_body(id, ",\"positionSecs\":7"));
  ASSERT_EQ(seek.status, 200) << seek.body;
  EXPECT_EQ(nlohmann::json::parse(seek.body)["positionSecs"], 7.0);
  EXPECT_TRUE(wait_until([&] { return std::abs(view->position() - 7.0) < 1.5; }, 5000ms, 100ms)) << view->position();
  Reply stop = rig.daemon->api("POST", "/api/cast/stop", control_body(id));
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_TRUE(nlohmann::json::parse(stop.body)["deviceId"].is_null());
  EXPECT_TRUE(wait_until([&] { return view->state() == "STOPPED"; }, 5000ms, 100ms)) << view->state();
  EXPECT_DOUBLE_EQ(rig.resume_position(), 7.0);

  // The renderer fetched the file itself, below the media capability, and seeking
  // asked for a range of it.
  const std::string media_prefix =
      "GET /cast-media/" + rig.daemon->media + rig.place + "/Night%20Train%20%231.mp4 ";
  const std::string access = slurp(rig.daemon->access_log);
  EXPECT_NE(access.find(media_prefix + "206 bytes="), std::string::npos) << access;

  // Played to the end: the poller ends the session and writes the last position.
  ASSERT_EQ(rig.daemon->api("POST", "/api/cast/play", play_body(id)).status, 200);
  ASSERT_TRUE(wait_until([&] { return view->state() == "PLAYING"; }, 10000ms, 100ms));
  ASSERT_EQ(rig.daemon->api("POST", "/api/cast/seek", control_body(id, ",\"positionSecs\":8")).status, 200);
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = nlohmann::json::parse(rig.daemon->api("GET", "/api/cast/state").body, nullptr, false);
        return s.is_object() && s["movieId"].is_null() && s["deviceId"] == id;
      },
      20000ms, 100ms))
      << slurp(rig.events.file);
  EXPECT_GE(rig.resume_position(), 8.0);
  const auto casts = rig.events.casts();
  ASSERT_FALSE(casts.empty());
  EXPECT_TRUE(casts.back()["movieId"].is_null());
  EXPECT_EQ(casts.back()["playing"], false);
  EXPECT_EQ(casts.back()["deviceId"], id);
}

// The television is unplugged mid-cast: Stop can reach nobody, and still ends the
// session with the last polled position as resume point; the answer says why.
TEST(CastingEndToEnd, StopEndsTheSessionOfAnUnpluggedRenderer) {
  if (auto why = gmediarender_missing(); !why.empty()) GTEST_SKIP() << why;
  DlnaRig rig;
  ASSERT_TRUE(rig.start(clip({"e2e twelve.mp4", "libx264", "aac", false, 12})));
  ASSERT_TRUE(rig.start_gmediarender("Unplugged TV", "6b0c4c1e-0000-4000-8000-00000000e2e9"));
  auto device = rig.find_renderer("Unplugged TV");
  ASSERT_TRUE(device) << rig.devices().dump();
  const std::string id = (*device)["id"];

  ASSERT_EQ(rig.daemon->api("POST", "/api/cast/play", play_body(id)).status, 200);
  double polled = 0.0;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& e : rig.events.casts())
          if (e["movieId"] == 1) polled = e["positionSecs"].get<double>();
        return polled > 1.0;
      },
      15000ms, 100ms))
      << slurp(rig.events.file);
  rig.renderer.kill_and_wait();
  for (const auto& e : rig.events.casts())
    if (e["movieId"] == 1) polled = e["positionSecs"].get<double>();

  const auto began = Clock::now();
  Reply stop = rig.daemon->api("POST", "/api/cast/stop", control_body(id));
  EXPECT_LT(Clock::now() - began, 12s);
  EXPECT_EQ(stop.status, 502) << stop.body;
  auto error = nlohmann::json::parse(stop.body, nullptr, false);
  ASSERT_TRUE(error.is_object()) << stop.body;
  EXPECT_EQ(error["kind"], "protocol");
  // The stop's own refusal, or the poll's that found the renderer gone just before.
  EXPECT_NE(error.value("message", ""), "") << stop.body;

  auto state = nlohmann::json::parse(rig.daemon->api("GET", "/api/cast/state").body, nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_TRUE(state["deviceId"].is_null()) << state.dump();
  EXPECT_TRUE(state["movieId"].is_null()) << state.dump();
  EXPECT_EQ(state["playing"], false);
  // Positions are published when they moved by more than a second.
  EXPECT_NEAR(rig.resume_position(), polled, 1.5);
  // The pages learn it from the event stream: the last cast event is the empty session.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto casts = rig.events.casts();
        return !casts.empty() && casts.back()["deviceId"].is_null() && casts.back()["movieId"].is_null();
      },
      5000ms, 100ms))
      << slurp(rig.events.file);
  // A second stop has nothing left to end, and says the renderer did not answer.
  EXPECT_EQ(rig.daemon->api("POST", "/api/cast/stop", control_body(id)).status, 502);
}

// A television that accepts connections and never answers, tapped 24 times, must not
// stall another television's stream of a file out of the page cache, nor the library.
TEST(CastingEndToEnd, SilentRendererStallsNeitherStreamsNorLibrary) {
  if (auto why = gmediarender_missing(); !why.empty()) GTEST_SKIP() << why;
  DlnaRig rig;
  ASSERT_TRUE(rig.start(clip({"e2e twelve.mp4", "libx264", "aac", false, 12})));
  // 32 MB that a TV reads at 2.5 MB/s: about 13 s, longer than a request's limit.
  const std::string big = rig.place + "/big film.mp4";
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) >> 3);
    for (int i = 0; i < 32; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  {
    const int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fsync(fd);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  }

  test::ScriptedRenderers silent(rig.pair.b(), "10.231.0.2", {});
  ASSERT_EQ(silent.error(), "");
  // Its description names a control URL on the listener that never answers.
  test::ScriptedRenderers tv(
      rig.pair.b(), "10.231.0.2",
      {{"/desc.xml",
        {200, "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><friendlyName>Silent "
              "TV</friendlyName><serviceList><service><serviceType>urn:schemas-upnp-org:service:AVTransport:1"
              "</serviceType><controlURL>" +
                  silent.hang_url("/ctl") + "</controlURL></service></serviceList></device></root>"}}});
  ASSERT_EQ(tv.error(), "");
  tv.set_replies({"HTTP/1.1 200 OK\r\nLOCATION: " + tv.url("/desc.xml") +
                  "\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n"});
  auto device = rig.find_renderer("Silent TV");
  ASSERT_TRUE(device) << rig.devices().dump();
  const std::string id = (*device)["id"];

  // The other television: reads at its own pace and notes the longest wait for bytes.
  std::string path = "/cast-media/" + rig.daemon->media;
  for (const std::string& piece : {rig.place.substr(1), std::string("big%20film.mp4")}) path += "/" + piece;
  std::atomic<bool> reading{false};
  std::atomic<long> longest_stall_ms{-1}, received{0};
  std::thread viewer([&] {
    std::string error = run_in_netns(rig.pair.b(), [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(rig.daemon->port);
      inet_pton(AF_INET, "10.231.0.1", &sa.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
      const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 10.231.0.1:" + std::to_string(rig.daemon->port) +
                              "\r\nConnection: close\r\n\r\n";
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      std::vector<char> buf(64 * 1024);
      long longest = 0;
      reading = true;
      for (;;) {
        const auto t0 = Clock::now();
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        received += n;
        longest = std::max(longest, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
        std::this_thread::sleep_for(25ms);
      }
      ::close(fd);
      longest_stall_ms = longest;
    });
    EXPECT_EQ(error, "");
  });
  ASSERT_TRUE(wait_until([&] { return reading.load() && received.load() > (1L << 20); }, 20000ms, 50ms))
      << "the stream did not start";

  // 24 pause taps on the silent television at once.
  const std::string silent_control = silent.hang_url("/ctl");
  const int held_before = connections_held(rig.pair.b(), silent_control);
  std::vector<int> tap_status(24);
  std::vector<double> tap_secs(24);
  std::atomic<int> taps_answered{0};
  std::vector<std::thread> taps;
  for (int i = 0; i < 24; ++i)
    taps.emplace_back([&, i] {
      const auto t0 = Clock::now();
      tap_status[i] = rig.daemon->api("POST", "/api/cast/pause", control_body(id)).status;
      tap_secs[i] = std::chrono::duration<double>(Clock::now() - t0).count();
      ++taps_answered;
    });
  EXPECT_TRUE(wait_until([&] { return connections_held(rig.pair.b(), silent_control) > held_before; }, 20000ms, 100ms))
      << "no tap reached the silent television";
  // The library answers meanwhile: every answer comes while the taps still wait for the
  // television (a library behind them would wait out their request limit, 10 s).
  std::vector<int> taps_answered_before;
  ASSERT_EQ(run_in_netns(rig.pair.a(),
                         [&] {
                           for (int i = 0; i < 5; ++i) {
                             auto reply = http_exchange(
                                 rig.daemon->port,
                                 raw_request("GET", "/api/movie/1",
                                             {{"Host", "127.0.0.1:" + std::to_string(rig.daemon->port)},
                                              {"Authorization", "Bearer " + rig.daemon->control},
                                              {"Connection", "close"}}));
                             EXPECT_EQ(reply ? reply->status : 0, 200);
                             taps_answered_before.push_back(taps_answered.load());
                             std::this_thread::sleep_for(300ms);
                           }
                         }),
            "");
  for (auto& t : taps) t.join();
  viewer.join();

  EXPECT_EQ(taps_answered_before, std::vector<int>(5, 0)) << "the library waited for the taps";
  // The whole file after the answer's head.
  EXPECT_GT(received.load(), 32L << 20);
  EXPECT_LT(received.load(), (32L << 20) + 4096);
  // A stream behind the taps would stall for their request limit (10 s); the reader's
  // own pace is a read each 25 ms.
  EXPECT_GE(longest_stall_ms.load(), 0);
  EXPECT_LT(longest_stall_ms.load(), 3000) << "the stream stalled";
  // Each tap is answered with the error within one request limit (10 s), not two: taps
  // that waited each other's limit out would take 20 s and more.
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(tap_status[i], 502) << i;
    EXPECT_LT(tap_secs[i], 18.0) << i;
  }
}

TEST(CastingEndToEnd, RygelRendererEndWritesARealPosition) {
  if (!have_root()) GTEST_SKIP() << "needs root";
  for (const char* p : {"rygel", "ffmpeg", "curl"})
    if (!have_program(p)) GTEST_SKIP() << "needs " << p;
  DlnaRig rig;
  ASSERT_TRUE(rig.start(clip({"e2e eight.mp4", "libx264", "aac", false, 8})));
  const std::string conf = rig.daemon->dir + "/rygel.conf";
  write_file(conf,
             "[general]\nupnp-enabled=true\ninterface=vm0\nport=0\nipv6=false\nenable-transcoding=false\n"
             "log-level=*:3\n[Playbin]\nenabled=true\ntitle=E2E Rygel\naudio-sink=fakesink sync=true\n"
             "video-sink=fakesink sync=true\n[MediaExport]\nenabled=false\n[Tracker]\nenabled=false\n"
             "[Tracker3]\nenabled=false\n[LMS]\nenabled=false\n[GstLaunch]\nenabled=false\n");
  auto renderer = ChildProcess::spawn({"ip", "netns", "exec", rig.pair.b(), "rygel", "-c", conf, "-n", "vm0", "-d",
                                       "MediaExport", "-o", "Playbin:audio-sink:fakesink sync=true", "-o",
                                       "Playbin:video-sink:fakesink sync=true"},
                                      {rig.daemon->dir + "/rygel.out", {}});
  ASSERT_TRUE(renderer.ok());
  rig.renderer = std::move(*renderer);
  // Its renderer's name is made from the host name whatever the title option says.
  auto device = rig.find_renderer("Audio/Video playback");
  ASSERT_TRUE(device) << rig.devices().dump() << slurp(rig.daemon->dir + "/rygel.out");
  const std::string id = (*device)["id"];
  auto view = renderer_view(rig.pair.a(), (*device)["address"]);
  ASSERT_TRUE(view);
  ASSERT_EQ(rig.daemon->api("POST", "/api/cast/play", play_body(id)).status, 200);
  ASSERT_TRUE(wait_until([&] { return view->position() >= 1.0; }, 15000ms, 100ms)) << view->state();
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = nlohmann::json::parse(rig.daemon->api("GET", "/api/cast/state").body, nullptr, false);
        return s.is_object() && s["movieId"].is_null();
      },
      25000ms, 100ms))
      << slurp(rig.events.file);
  // The renderer reports 0 with duration 0 for a moment at the end: the resume
  // position is the last real one.
  EXPECT_GT(rig.resume_position(), 1.0) << slurp(rig.events.file);
}

// The app's namespace has two interfaces: vm0, with the default route, towards B, and
// vm1 towards C, where the televisions are. C has no route to vm0's network, so a media
// URL built on the default route's source address is one the televisions cannot reach.
struct TwoLinkRig {
  NetnsPair pair{"link"};
  ScopedNetns tvs{"linkc"};
  std::string place;
  std::optional<Daemon> daemon;

  std::string setup() {
    if (!pair.error().empty()) return pair.error();
    if (!tvs.error().empty()) return tvs.error();
    const std::string& a = pair.a();
    const std::string& c = tvs.name();
    for (const auto& [ns, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {a, {"link", "add", "vm1", "type", "veth", "peer", "name", "vm0", "netns", c}},
             {a, {"addr", "add", "10.232.0.1/24", "dev", "vm1"}},
             {a, {"link", "set", "vm1", "up"}},
             {c, {"link", "set", "lo", "up"}},
             {c, {"addr", "add", "10.232.0.2/24", "dev", "vm0"}},
             {c, {"link", "set", "vm0", "up"}},
             // Multicast only: SSDP and mDNS work, 10.231.0.0/24 stays unreachable.
             {c, {"route", "add", "224.0.0.0/4", "dev", "vm0"}},
         })
      if (auto e = ip_in(ns, args); !e.empty()) return e;
    place = make_temp_dir("place");
    fs::copy_file(clip({"e2e twelve.mp4", "libx264", "aac", false, 12}), place + "/Far Film.mp4");
    return "";
  }
  bool start() {
    daemon = start_daemon(pair.a(), place);
    return daemon.has_value();
  }
  std::optional<nlohmann::json> find_device(const std::string& id) const {
    std::optional<nlohmann::json> found;
    wait_until(
        [&] {
          auto devices = nlohmann::json::parse(daemon->api("GET", "/api/devices").body, nullptr, false);
          if (devices.is_array())
            for (const auto& d : devices)
              if (d.value("id", "") == id) found = d;
          return found.has_value();
        },
        45000ms, 500ms);
    return found;
  }
  // Requests for the media file that reached the server.
  size_t media_fetches() const {
    const std::string access = slurp(daemon->access_log);
    size_t n = 0;
    for (size_t at = access.find("GET /cast-media/"); at != std::string::npos; at = access.find("GET /cast-media/", at + 1))
      ++n;
    return n;
  }
};

TEST(CastingEndToEnd, DlnaRendererBehindASecondInterfaceFetchesTheMedia) {
  if (auto why = gmediarender_missing(); !why.empty()) GTEST_SKIP() << why;
  TwoLinkRig rig;
  ASSERT_EQ(rig.setup(), "");
  ASSERT_TRUE(rig.start());
  test::Gmediarender tv(rig.tvs.name(), "Second Link TV", "10.232.0.2", 49496, rig.daemon->dir);
  ASSERT_EQ(tv.error(), "");
  ASSERT_TRUE(tv.ready(20000ms)) << tv.log();
  auto device = rig.find_device("dlna:" + tv.location());
  ASSERT_TRUE(device) << rig.daemon->api("GET", "/api/devices").body;

  Reply played = rig.daemon->api("POST", "/api/cast/play", play_body((*device)["id"]));
  ASSERT_EQ(played.status, 200) << played.body;
  EXPECT_TRUE(wait_until([&] { return rig.media_fetches() > 0; }, 20000ms, 100ms))
      << slurp(rig.daemon->access_log) << tv.log();
  (void)rig.daemon->api("POST", "/api/cast/stop", control_body((*device)["id"]));
}

TEST(CastingEndToEnd, AirplayReceiverBehindASecondInterfaceFetchesTheMedia) {
  if (!have_root()) GTEST_SKIP() << "needs root";
  for (const char* p : {"node", "ffmpeg", "curl", "avahi-daemon", "avahi-publish", "dbus-daemon", "unshare"})
    if (!have_program(p)) GTEST_SKIP() << "needs " << p;
  TwoLinkRig rig;
  ASSERT_EQ(rig.setup(), "");
  // The scripted receiver in C fetches what /play names, as a television does.
  const std::string dir = make_temp_dir("airplay");
  auto receiver = ChildProcess::spawn({"ip", "netns", "exec", rig.tvs.name(), "node",
                                       source_dir() + "/tests/peers/airplay_receiver.js", "--log", dir + "/log.jsonl",
                                       "--port-file", dir + "/port", "--host", "10.232.0.2", "--fetch-media"},
                                      {dir + "/out", {}});
  ASSERT_TRUE(receiver.ok()) << receiver.error().chain();
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir + "/port"); }, 20000ms, 20ms)) << slurp(dir + "/out");
  const auto port = parse_i64(slurp(dir + "/port"));
  ASSERT_TRUE(port) << slurp(dir + "/port");
  test::AvahiPeer avahi(rig.tvs.name(), test::make_temp_dir("avahi"));
  ASSERT_EQ(avahi.error(), "");
  ASSERT_EQ(avahi.publish("Second Link AirPlay", "_airplay._tcp", static_cast<uint16_t>(*port), {"model=AppleTV3,2"}),
            "");
  ASSERT_EQ(avahi.wait_published(15s), "");
  // Started after the avahi peer: the daemon browses through the bus it set up.
  ASSERT_TRUE(rig.start());
  auto device = rig.find_device("airplay:10.232.0.2:" + std::to_string(*port));
  ASSERT_TRUE(device) << rig.daemon->api("GET", "/api/devices").body;

  Reply played = rig.daemon->api("POST", "/api/cast/play", play_body((*device)["id"]));
  ASSERT_EQ(played.status, 200) << played.body;
  EXPECT_TRUE(wait_until([&] { return slurp(dir + "/log.jsonl").find("\"fetched\"") != std::string::npos; }, 20000ms,
                         100ms));
  EXPECT_NE(slurp(dir + "/log.jsonl").find("\"status\":206"), std::string::npos) << slurp(dir + "/log.jsonl");
  EXPECT_GT(rig.media_fetches(), 0u) << slurp(rig.daemon->access_log);
}

// A Chromecast gets an HLS remux: the receiver is told to load the session's master
// playlist, which the LAN server then serves; the poller follows the receiver.
TEST(CastingEndToEnd, ChromecastLoadsTheHlsRemux) {
  if (auto why = castv2::test::ReceiverPeer::missing_requirement(source_dir()); !why.empty()) GTEST_SKIP() << why;
  VM_REQUIRE_PROGRAM("ffmpeg");
  VM_REQUIRE_PROGRAM("ffprobe");
  struct Script {
    const char* name;
    // The receiver reports IDLE with FINISHED at once: never seen playing, the title
    // could not be played, and nothing is written.
    bool ends;
  } const scripts[] = {{"follows", false}, {"idle", true}};
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    auto peer = castv2::test::ReceiverPeer::start(script.name, make_temp_dir("peer"), source_dir());
    ASSERT_TRUE(peer.ok()) << peer.error().chain();
    RoutesFixture f;
    const std::string clip_path = clip({"e2e remux.mkv", "libx264", "aac", false, 4});
    const auto slash = clip_path.rfind('/');
    f.exec("INSERT INTO place (id, path) VALUES (1, '" + clip_path.substr(0, slash) + "')");
    f.exec("INSERT INTO movie (id, title, relative_path, place_id) VALUES (1, 'Remuxed', '" + clip_path.substr(slash) +
           "', 1)");
    const std::string id = "chromecast:127.0.0.1:" + std::to_string((*peer)->port());
    f.state.hub->add_device(CastDevice{.id = id,
                                       .name = "Kitchen",
                                       .protocol = CastProtocol::Chromecast,
                                       .address = "127.0.0.1:" + std::to_string((*peer)->port())});
    auto watch = f.state.bus.subscribe();
    boost::asio::co_spawn(f.ioc, run_cast_poller(f.state.hub, f.state.bus, f.state.db), boost::asio::detached);

    // The answer waits for ffmpeg's first segments: allow for a loaded machine.
    RawConnection play(f.port);
    ASSERT_TRUE(play.send(raw_request("POST", "/api/cast/play",
                                      {{"Host", "127.0.0.1:" + std::to_string(f.port)},
                                       {"Authorization", "Bearer " + f.state.capabilities.control_capability},
                                       {"Content-Type", "application/json"}},
                                      play_body(id))));
    HttpReply r = play.read_reply(false, 90000ms).value_or(HttpReply{});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["mode"], "remux");
    std::string content_id;
    for (const auto& m : (*peer)->received(8)) {
      auto data = nlohmann::json::parse(m.value("data", "{}"), nullptr, false);
      if (data.is_object() && data.value("type", "") == "LOAD") content_id = data["media"]["contentId"];
    }
    const std::regex form("http://[0-9.]+:" + std::to_string(f.port) + "/cast-stream/" +
                          f.state.capabilities.media_capability + "/([0-9a-f-]+)/master\\.m3u8");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(content_id, m, form)) << content_id;
    // What the receiver would fetch, asked of our own server on loopback.
    const std::string local = "http://127.0.0.1:" + std::to_string(f.port) + content_id.substr(content_id.find("/cast-stream"));
    auto probed = run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", local},
                              {.timeout = 30000ms});
    ASSERT_TRUE(probed.ok());
    EXPECT_NE(probed->output.find("h264"), std::string::npos) << probed->output;

    // The receiver plays the stream from its start, as it was asked (or finished before it
    // was seen playing).
    const auto progress = [&] { return f.query_text("SELECT position_secs FROM progress WHERE movie_id = 1"); };
    ASSERT_TRUE(wait_until(
        [&] {
          const CastState s = f.state.hub->snapshot();
          return script.ends ? !s.movie_id.has_value() : s.position_secs > 2.0 && progress() != "no row";
        },
        30000ms, 100ms));
    const CastState s = f.state.hub->snapshot();
    EXPECT_EQ(s.playing, !script.ends);
    EXPECT_EQ(s.device_id, id);
    if (script.ends) {
      EXPECT_EQ(progress(), "no row");
    } else if (progress() != "no row") {
      EXPECT_GT(std::stod(progress()), 2.0);
    }
    std::string last;
    for (BusMessage msg = watch.try_receive(); msg.kind == BusMessage::Kind::Text; msg = watch.try_receive())
      last = *msg.text;
    EXPECT_NE(last.find(script.ends ? "could not play this title" : "\"movieId\":1"), std::string::npos) << last;
  }
  stop_all_hls_sessions();
}

// The LOADs and the HLS playlists the scripted Cast receiver saw, in order.
struct CastLoads {
  std::vector<nlohmann::json> loads;     // the LOAD messages
  std::vector<nlohmann::json> playlists; // {"hls", "listed", "asked", "from"}
};
CastLoads cast_loads(const castv2::test::ReceiverPeer& peer) {
  CastLoads out;
  for (const auto& m : peer.received(0, 0ms)) {
    if (m.contains("hls")) out.playlists.push_back(m);
    if (!m.contains("data")) continue;
    auto data = nlohmann::json::parse(m.value("data", "{}"), nullptr, false);
    if (data.is_object() && data.value("type", "") == "LOAD") out.loads.push_back(std::move(data));
  }
  return out;
}

// A remux or a transcode of a title stopped at 300 starts there on a receiver that, as
// real ones do, clamps a start beyond the listed segments of the growing playlist: the
// stream is made from 300 and loaded from its own start, polled positions count from it,
// and the resume point never falls to where a clamped start would play. A seek before
// the stream's start makes it anew from the target.
TEST(CastingEndToEnd, ChromecastHlsStartsAtTheResumePoint) {
  if (auto why = castv2::test::ReceiverPeer::missing_requirement(source_dir()); !why.empty()) GTEST_SKIP() << why;
  VM_REQUIRE_PROGRAM("ffmpeg");
  VM_REQUIRE_PROGRAM("ffprobe");
  const std::string clip_path = clip({.file_name = "resume 320s.mkv", .seconds = 320, .size = "160x90"});
  for (const char* mode : {"remux", "transcode"}) {
    SCOPED_TRACE(mode);
    auto peer = castv2::test::ReceiverPeer::start("follows", make_temp_dir("peer"), source_dir());
    ASSERT_TRUE(peer.ok()) << peer.error().chain();
    RoutesFixture f;
    const auto slash = clip_path.rfind('/');
    f.exec("INSERT INTO place (id, path) VALUES (1, '" + clip_path.substr(0, slash) + "')");
    f.exec("INSERT INTO movie (id, title, relative_path, place_id, duration, playability) VALUES (1, 'Late', '" +
           clip_path.substr(slash) + "', 1, 320, '" + mode + "')");
    f.exec("INSERT INTO progress (movie_id, episode, position_secs) VALUES (1, 0, 300)");
    const std::string address = "127.0.0.1:" + std::to_string((*peer)->port());
    const std::string id = "chromecast:" + address;
    f.state.hub->add_device(
        CastDevice{.id = id, .name = "Kitchen", .protocol = CastProtocol::Chromecast, .address = address});
    PollerOptions options;
    options.timings.awaiting_start = 200ms;
    options.timings.playing = 300ms;
    boost::asio::co_spawn(f.ioc, run_cast_poller(f.state.hub, f.state.bus, f.state.db, options),
                          boost::asio::detached);
    const auto cast_api = [&](const std::string& path, const std::string& body) {
      RawConnection c(f.port);
      EXPECT_TRUE(c.send(raw_request("POST", path,
                                     {{"Host", "127.0.0.1:" + std::to_string(f.port)},
                                      {"Authorization", "Bearer " + f.state.capabilities.control_capability},
                                      {"Content-Type", "application/json"}},
                                     body)));
      // A play waits for ffmpeg's first segments: allow for a loaded machine.
      return c.read_reply(false, 90000ms).value_or(HttpReply{});
    };
    const auto resume_point = [&] {
      const std::string p = f.query_text("SELECT position_secs FROM progress WHERE movie_id = 1");
      return p.empty() ? -1.0 : std::stod(p);
    };

    HttpReply played = cast_api("/api/cast/play", play_body(id));
    ASSERT_EQ(played.status, 200) << played.body;
    EXPECT_EQ(nlohmann::json::parse(played.body)["mode"], mode);
    CastLoads seen = cast_loads(**peer);
    // A transcode begins at 300 itself, a stream copy at the key frame before it (the
    // clip has one a second): the LOAD asks for what lies between.
    const double lead = std::string(mode) == "remux" ? 1.0 : 0.0;
    const auto from_stream_start = [&](const nlohmann::json& load) {
      const double t = load.value("currentTime", -1.0);
      EXPECT_GE(t, 0.0) << load;
      EXPECT_LE(t, lead) << load;
    };
    ASSERT_EQ(seen.loads.size(), 1u);
    from_stream_start(seen.loads[0]);
    // It read the playlist (listed is null once the stream was whole) and had nothing to clamp.
    ASSERT_EQ(seen.playlists.size(), 1u) << (*peer)->log_text();
    EXPECT_FALSE(seen.playlists[0].contains("error")) << seen.playlists[0];
    EXPECT_EQ(seen.playlists[0].value("from", -1.0), seen.loads[0].value("currentTime", 0.0)) << seen.playlists[0];

    // Followed for a few seconds: near 300 and moving, never below it.
    double lowest = 1e9;
    const auto until = Clock::now() + 6s;
    while (Clock::now() < until) {
      lowest = std::min(lowest, resume_point());
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(lowest, 300.0);
    const CastState s = f.state.hub->snapshot();
    EXPECT_GT(s.position_secs, 301.0);
    EXPECT_LT(s.position_secs, 315.0);
    EXPECT_GT(resume_point(), 301.0);

    // Before the stream's start: a new stream from 100, loaded from its own 0.
    HttpReply sought = cast_api("/api/cast/seek", control_body(id, ",\"positionSecs\":100"));
    ASSERT_EQ(sought.status, 200) << sought.body;
    EXPECT_DOUBLE_EQ(resume_point(), 100.0);
    seen = cast_loads(**peer);
    ASSERT_EQ(seen.loads.size(), 2u);
    from_stream_start(seen.loads[1]);
    EXPECT_NE(seen.loads[1]["media"]["contentId"], seen.loads[0]["media"]["contentId"]);
    ASSERT_TRUE(wait_until([&] { return f.state.hub->snapshot().position_secs > 101.0; }, 10000ms, 50ms));
    EXPECT_LT(f.state.hub->snapshot().position_secs, 115.0);
    EXPECT_GE(resume_point(), 100.0);
    EXPECT_LT(resume_point(), 115.0);
    EXPECT_EQ(cast_api("/api/cast/stop", control_body(id)).status, 200);
  }
  stop_all_hls_sessions();
}

}  // namespace
}  // namespace vm::test
