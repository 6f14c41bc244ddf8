// DLNA control against real renderers, each in a namespace of its own joined to the
// test's by a veth pair (libupnp refuses lo). The test side serves the clip with nginx
// and sends every command from inside its namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cast/dlna/control.h"
#include "cast/xml_text.h"
#include "core/subprocess.h"
#include "media/clips.h"
#include "run_async.h"
#include "support/netns.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
using test::run_async;

constexpr const char* kServerAddr = "10.231.0.1";
constexpr const char* kRendererAddr = "10.231.0.2";
constexpr int kMediaPort = 8080;
// Headless, the auto-plugged sinks must not try a display or a sound server (one of
// them crashes the renderer): every real sink ranked out, so fakesink is chosen.
constexpr const char* kSinkRanks =
    "xvimagesink:NONE,ximagesink:NONE,kmssink:NONE,waylandsink:NONE,gtkwaylandsink:NONE,dfbvideosink:NONE,"
    "glimagesink:NONE,fbdevsink:NONE,pulsesink:NONE,alsasink:NONE,jackaudiosink:NONE,openalsink:NONE,"
    "oss4sink:NONE,osssink:NONE";

enum class Renderer { Gmediarender, Rygel };

std::string renderer_name(Renderer r) { return r == Renderer::Gmediarender ? "gmediarender" : "rygel"; }

// The LOCATION of the first answer to an SSDP search for media renderers, sent from the
// calling thread's namespace; "" when none comes within `wait`.
std::string ssdp_location(std::chrono::milliseconds wait) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  const std::string search =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
      "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string location;
  while (location.empty() && std::chrono::steady_clock::now() < deadline) {
    ::sendto(fd, search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      const std::string reply(buf, static_cast<size_t>(n));
      const std::string lower = [&] {
        std::string l = reply;
        for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return l;
      }();
      const size_t at = lower.find("\r\nlocation:");
      if (at == std::string::npos) continue;
      const size_t start = reply.find_first_not_of(' ', at + 11);
      location = reply.substr(start, reply.find("\r\n", start) - start);
      break;
    }
  }
  ::close(fd);
  return location;
}

class DlnaRendererTest : public ::testing::TestWithParam<Renderer> {
 protected:
  void SetUp() override {
    VM_REQUIRE_ROOT();
    VM_REQUIRE_PROGRAM(renderer_name(GetParam()));
    VM_REQUIRE_PROGRAM("nginx");
    VM_REQUIRE_PROGRAM("ffmpeg");
    pair_ = std::make_unique<test::NetnsPair>("dlna");
    ASSERT_EQ(pair_->error(), "");
    media_dir_ = test::make_temp_dir("media");
    const std::string clip = test::clip({"cast.mp4", "libx264", "aac", false, 20, "160x90"});
    std::filesystem::copy_file(clip, media_dir_ + "/clip.mp4");
    start_nginx();
    start_renderer();
  }

  void start_nginx() {
    const std::string dir = test::make_temp_dir("nginx");
    std::filesystem::create_directories(dir + "/tmp");
    std::ofstream(dir + "/nginx.conf")
        // Workers as root: the clip lies in the test's private (0700) directory.
        << "user root;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log error;\n"
        << "events { worker_connections 64; }\nhttp {\n  access_log " << dir << "/access.log;\n"
        << "  types { video/mp4 mp4; }\n"
        << "  client_body_temp_path " << dir << "/tmp;\n  proxy_temp_path " << dir << "/tmp;\n"
        << "  fastcgi_temp_path " << dir << "/tmp;\n  uwsgi_temp_path " << dir << "/tmp;\n"
        << "  scgi_temp_path " << dir << "/tmp;\n"
        << "  server { listen " << kServerAddr << ":" << kMediaPort << "; root " << media_dir_ << "; }\n}\n";
    auto child = ChildProcess::spawn({"ip", "netns", "exec", pair_->a(), "nginx", "-p", dir, "-c",
                                      dir + "/nginx.conf", "-g", "daemon off;"},
                                     {dir + "/stdout.log", ""});
    ASSERT_TRUE(child.ok()) << child.error().chain();
    nginx_ = std::move(child).value();
  }

  void start_renderer() {
    const std::string dir = test::make_temp_dir("renderer");
    log_path_ = dir + "/renderer.log";
    std::vector<std::string> argv = {"ip", "netns", "exec", pair_->b(), "env", std::string("GST_PLUGIN_FEATURE_RANK=") + kSinkRanks};
    if (GetParam() == Renderer::Gmediarender) {
      argv.insert(argv.end(), {"gmediarender", "-I", "vm0", "-p", "49494", "-f", "Test renderer",
                               "--gstout-audiopipe", "fakesink sync=true", "--gstout-videopipe",
                               "fakesink sync=true"});
    } else {
      std::ofstream(dir + "/rygel.conf")
          << "[general]\nipv6=false\nenable-transcoding=false\nmedia-engine=librygel-media-engine-gst.so\n"
          << "interface=vm0\nport=49500\nlog-level=*:3\nallow-upload=false\nallow-deletion=false\n"
          << "acl-fallback-policy=true\n[Playbin]\nenabled=true\ntitle=Test renderer\n"
          << "[MediaExport]\nenabled=false\n[Tracker3]\nenabled=false\n[Tracker]\nenabled=false\n"
          << "[LMS]\nenabled=false\n[MPRIS]\nenabled=false\n[External]\nenabled=false\n"
          << "[GstLaunch]\nenabled=false\n";
      argv.insert(argv.end(), {"HOME=" + dir, "XDG_CONFIG_HOME=" + dir, "XDG_CACHE_HOME=" + dir + "/cache",
                               "XDG_DATA_HOME=" + dir + "/data", "rygel", "-c", dir + "/rygel.conf"});
    }
    auto child = ChildProcess::spawn(argv, {log_path_, ""});
    ASSERT_TRUE(child.ok()) << child.error().chain();
    renderer_ = std::move(child).value();
  }

  std::string renderer_log() const { return test::read_file(log_path_); }

  void TearDown() override {
    renderer_ = ChildProcess();
    // nginx's fast shutdown ends its worker; a SIGKILL of the master left the worker
    // running in the namespace after the test.
    nginx_.stop_and_wait(std::chrono::seconds(5));
    pair_.reset();
  }

  std::unique_ptr<test::NetnsPair> pair_;
  ChildProcess nginx_, renderer_;
  std::string media_dir_, log_path_;
};

// Read-back helpers; each runs in the caller's namespace.

std::optional<std::string> transport_state(const std::string& location) {
  auto d = run_async(fetch_device_description(location));
  if (!d) return std::nullopt;
  auto reply = run_async(soap_call(*d, "AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>"));
  if (!reply) return std::nullopt;
  return read_transport_state(*reply);
}

std::optional<double> position(const std::string& location) {
  auto d = run_async(fetch_device_description(location));
  if (!d) return std::nullopt;
  auto reply = run_async(soap_call(*d, "AVTransport", "GetPositionInfo", "<InstanceID>0</InstanceID>"));
  if (!reply) return std::nullopt;
  auto p = read_position_info(*reply);
  if (!p) return std::nullopt;
  return p->position_secs;
}

std::optional<std::string> volume(const std::string& location) {
  auto d = run_async(fetch_device_description(location));
  if (!d) return std::nullopt;
  auto reply = run_async(
      soap_call(*d, "RenderingControl", "GetVolume", "<InstanceID>0</InstanceID><Channel>Master</Channel>"));
  if (!reply) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_string(reply->c_str())) return std::nullopt;
  return xml_child_text(doc, "CurrentVolume");
}

// Polls `read` until `ok` holds for its value or `wait` has passed; the last value. A
// renderer on a loaded machine can be slow to answer for many seconds.
template <class Read, class Ok>
auto wait_for(Read read, Ok ok, std::chrono::milliseconds wait = 30s) {
  auto v = read();
  if (!(v && ok(*v))) test::wait_until([&] { return (v = read()) && ok(*v); }, wait, 200ms);
  return v;
}

// Until the description lists AVTransport: gmediarender answers with an empty service
// list while it is still starting, and that answer must not stay cached.
void await_services(const std::string& location) {
  wait_for(
      [&]() -> std::optional<bool> {
        description_cache().remove(location);
        auto d = run_async(fetch_device_description(location));
        if (!d.ok()) return std::nullopt;
        return find_service(*d, "AVTransport") != nullptr;
      },
      [](bool found) { return found; });
}

// One renderer per process (as ctest runs them): the blocking pool's threads join the
// namespace of the first test that uses it.
TEST_P(DlnaRendererTest, LoadPauseSeekVolumeStopAndAnUnreachableUrl) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string media = std::string("http://") + kServerAddr + ":" + std::to_string(kMediaPort);
  const std::string error = test::run_in_netns(pair_->a(), [&] {
    // The blocking pool is first used here, so its threads live in this namespace too.
    auto client = build_device_http_client();
    ASSERT_TRUE(client.ok());
    const auto served = wait_for(
        [&]() -> std::optional<int> {
          auto r = (*client)->perform(HttpRequest{.method = HttpRequest::Method::Get, .url = media + "/clip.mp4"});
          return r.ok() ? std::optional<int>(r->status) : std::nullopt;
        },
        [](int status) { return status == 200; });
    ASSERT_EQ(served, 200) << "nginx did not serve the clip";
    std::string location;
    if (GetParam() == Renderer::Gmediarender) {
      location = std::string("http://") + kRendererAddr + ":49494/description.xml";
      await_services(location);
    } else {
      location = ssdp_location(10s);
    }
    ASSERT_FALSE(location.empty()) << renderer_log();
    CastDevice device{.id = "dlna:" + location,
                      .name = "Test renderer",
                      .protocol = CastProtocol::Dlna,
                      .address = location,
                      .online = true};
    const auto send = [&](DeviceCommand c) { return run_async(dlna_command(device, std::move(c))); };

    auto loaded = send(LoadCommand{.url = media + "/clip.mp4", .title = "Clip & <friends>"});
    // gmediarender's change-event collector is not thread-safe: on a loaded machine it
    // now and then aborts on an assertion when Play races its pipeline thread. That is
    // the renderer's fault, not ours: start it again and repeat the load.
    const auto renderer_ended = [&] {
      // An abort with a core dump takes a moment to show as an exit.
      return wait_for([&]() -> std::optional<bool> { return renderer_.try_wait().has_value(); },
                      [](bool ended) { return ended; }, 3s)
          .value_or(false);
    };
    for (int restart = 0; restart < 3 && !loaded.ok() && renderer_ended(); ++restart) {
      start_renderer();
      await_services(location);
      loaded = send(LoadCommand{.url = media + "/clip.mp4", .title = "Clip & <friends>"});
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error().text() << renderer_log();
    auto state = wait_for([&] { return transport_state(location); }, [](const std::string& s) { return s == "PLAYING"; });
    EXPECT_EQ(state, "PLAYING") << renderer_log();
    auto pos = wait_for([&] { return position(location); }, [](double p) { return p > 0.0; });
    EXPECT_GT(pos.value_or(0.0), 0.0);

    ASSERT_TRUE(send(PauseCommand{}).ok());
    state = wait_for([&] { return transport_state(location); },
                     [](const std::string& s) { return s == "PAUSED_PLAYBACK"; });
    EXPECT_EQ(state, "PAUSED_PLAYBACK");

    auto sought = send(SeekCommand{.seconds = 12.7});
    ASSERT_TRUE(sought.ok()) << sought.error().text();
    pos = wait_for([&] { return position(location); }, [](double p) { return p >= 11.5 && p < 14.0; });
    ASSERT_TRUE(pos.has_value());
    EXPECT_GE(*pos, 11.5);
    EXPECT_LT(*pos, 14.0);

    auto vol = send(VolumeCommand{.level = 0.3});
    ASSERT_TRUE(vol.ok()) << vol.error().text();
    EXPECT_EQ(volume(location), "30");

    ASSERT_TRUE(send(StopCommand{}).ok());
    state = wait_for([&] { return transport_state(location); }, [](const std::string& s) { return s == "STOPPED"; });
    EXPECT_EQ(state, "STOPPED");

    // A file the renderer cannot fetch.
    auto missing = send(LoadCommand{.url = media + "/missing.mp4", .title = "Missing"});
    if (GetParam() == Renderer::Rygel) {
      // Refused by SetAVTransportURI: no Play follows and the services are read anew.
      // Rygel tries the URL before it answers; on a loaded machine that can outlast the
      // call's timeout, which is a refusal too.
      ASSERT_FALSE(missing.ok());
      const std::string refusal = missing.error().text();
      EXPECT_TRUE(refusal == "SetAVTransportURI -> HTTP 500 Internal Server Error" ||
                  (refusal.starts_with("SetAVTransportURI: ") && refusal.find("timed out") != std::string::npos))
          << refusal;
      EXPECT_EQ(description_cache().find(location), std::nullopt);
      state = wait_for([&] { return transport_state(location); }, [](const std::string& s) { return s == "STOPPED"; });
      ASSERT_TRUE(state.has_value()) << renderer_log();
      EXPECT_EQ(*state, "STOPPED");
    } else {
      // Accepted without a look at the URL; the renderer keeps saying PLAYING, but the
      // position never moves.
      ASSERT_TRUE(missing.ok()) << missing.error().text();
      std::this_thread::sleep_for(2s);
      EXPECT_EQ(position(location), 0.0) << renderer_log();
    }
  });
  EXPECT_EQ(error, "");
}

INSTANTIATE_TEST_SUITE_P(Renderers, DlnaRendererTest, ::testing::Values(Renderer::Gmediarender, Renderer::Rygel),
                         [](const auto& info) { return renderer_name(info.param); });

}  // namespace
}  // namespace vm
