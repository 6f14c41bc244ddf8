// Casting figures against real renderers (needs root: the renderer runs in a network
// namespace of its own, joined to ours by a veth pair):
//   1. /api/cast/play to gmediarender reporting PLAYING (direct file; goal under 1 s).
//   2. /api/cast/play to the scripted Cast receiver with an HLS remux, next to the HLS
//      session's own ready time for the same kind of file in the same run (ratio; goal
//      within 1.2x).
//   3. 50 concurrent seeks from the API to gmediarender: latency, and whether exactly
//      one `cast` event arrived per seek (none lost, none twice).
//   4. The position poller while playing: CPU per hour of playback (process CPU with the
//      poller less the same playback without it) and polls per minute; and idle.
// Usage: casting_bench [--runs N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "cast/dlna/control.h"
#include "cast/http_client.h"
#include "cast/poller.h"
#include "castv2/receiver_peer.h"
#include "core/random.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "library/catalog.h"
#include "media/hls_sessions.h"
#include "server/http/server.h"
#include "server/lan_server.h"
#include "server/media_files.h"
#include "server/routes_cast.h"
#include "server/routes_library.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kNsA = "vmbench-cast-a", kNsB = "vmbench-cast-b";
const std::string kRendererDesc = "http://10.231.0.2:49494/description.xml";
const std::string kDlnaId = "dlna:" + kRendererDesc;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "casting_bench: %s\n", why.c_str());
  vm::run_process({VELMARIN_SOURCE_DIR "/scripts/netns-pair", "destroy", kNsA, kNsB});
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One POST on a fresh loopback connection; the answer's status, or 0.
int post(uint16_t port, const std::string& control, const std::string& path, const std::string& body,
         std::string* answer = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + control +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (answer) *answer = in.substr(std::min(in.size(), in.find("\r\n\r\n") + 4));
  return in.size() > 12 ? std::atoi(in.substr(9, 3).c_str()) : 0;
}

std::string transport_state(const vm::DeviceHttpClient& client, const std::string& control_url) {
  const std::string type = "urn:schemas-upnp-org:service:AVTransport:1";
  vm::HttpRequest r;
  r.method = vm::HttpRequest::Method::Post;
  r.url = control_url;
  r.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}, {"SOAPACTION", "\"" + type + "#GetTransportInfo\""}};
  r.body = vm::soap_envelope(type, "GetTransportInfo", "<InstanceID>0</InstanceID>");
  auto res = client.perform(r);
  if (!res) return "";
  return vm::read_transport_state(res->body).value_or("");
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string make_clip(const std::string& path, int seconds) {
  auto r = vm::run_process({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-t",
                            std::to_string(seconds), "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac", path},
                           {.timeout = 120000ms});
  if (!r || !r->success()) die("ffmpeg: " + (r ? r->output : r.error().chain()));
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  if (geteuid() != 0) {
    std::fprintf(stderr, "casting_bench: needs root (network namespaces)\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  vm::run_process({VELMARIN_SOURCE_DIR "/scripts/netns-pair", "destroy", kNsA, kNsB});
  auto made = vm::run_process({VELMARIN_SOURCE_DIR "/scripts/netns-pair", "create", kNsA, kNsB});
  if (!made || !made->success()) die("netns-pair: " + (made ? made->output : made.error().chain()));
  // Every thread made from here on, and every child, lives in namespace A.
  int nsfd = ::open(("/run/netns/" + kNsA).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) die("setns");
  ::close(nsfd);

  const std::string work = fs::temp_directory_path() / ("vm-casting-bench-" + std::to_string(getpid()));
  fs::create_directories(work + "/place");
  make_clip(work + "/place/long.mp4", 90);
  for (int i = 0; i < runs * 2; ++i) make_clip(work + "/place/remux" + std::to_string(i) + ".mkv", 20);

  auto conn = vm::open_catalog(work + "/library.db");
  if (!conn) die(conn.error().chain());
  vm::LanServerState state;
  state.db = std::make_shared<vm::Database>(std::move(*conn));
  state.bus = vm::SseBus();
  state.hub = std::make_shared<vm::CastHub>();
  state.control = std::make_shared<vm::ServerControl>();
  state.cover_dir = work + "/cover";
  state.media_roots = std::make_shared<vm::MediaRootCache>();
  state.capabilities = {*vm::generate_capability(), *vm::generate_capability(), *vm::generate_capability()};
  {
    std::lock_guard lock(state.db->mutex);
    (void)state.db->conn.exec("INSERT INTO place (id, path) VALUES (1, '" + work + "/place')");
    (void)state.db->conn.exec("INSERT INTO movie (id, title, relative_path, place_id, playability) "
                              "VALUES (1, 'Long', '/long.mp4', 1, 'direct')");
    for (int i = 0; i < runs * 2; ++i)
      (void)state.db->conn.exec("INSERT INTO movie (id, title, relative_path, place_id, playability) VALUES (" +
                                std::to_string(100 + i) + ", 'Remux', '/remux" + std::to_string(i) +
                                ".mkv', 1, 'remux')");
  }
  auto fd = vm::http::bind_listener(asio::ip::make_address("0.0.0.0"), 0);
  if (!fd) die(fd.error().chain());
  const uint16_t port = *vm::http::local_port(*fd);
  const uint64_t generation = state.control->set_running(state.capabilities, port);
  vm::LanRouterOptions routes;
  vm::add_content_routes(routes, state);
  vm::add_cast_routes(routes, state);
  auto router = vm::build_lan_router(state, std::move(routes));
  auto signal = vm::make_shutdown_signal();
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  asio::co_spawn(io, vm::run_lan_server(*fd, router, std::move(signal.receiver), state.control, generation),
                 asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  const std::string& control = state.capabilities.control_capability;

  auto renderer = vm::ChildProcess::spawn(
      {"ip", "netns", "exec", kNsB, "gmediarender", "-I", "vm0", "-f", "Bench TV", "-u",
       "6b0c4c1e-0000-4000-8000-0000000bench", "--gstout-videopipe", "fakesink sync=true", "--gstout-audiopipe",
       "fakesink sync=true"},
      {work + "/renderer.log", {}});
  if (!renderer) die(renderer.error().chain());
  auto client = vm::build_device_http_client({std::chrono::milliseconds(5000)});
  if (!client) die(client.error());
  std::string control_url;
  for (int i = 0; i < 100 && control_url.empty(); ++i) {
    vm::HttpRequest r;
    r.url = kRendererDesc;
    if (auto res = (*client)->perform(r); res && res->status == 200) {
      if (auto services = vm::parse_device_description(res->body))
        for (const auto& s : *services)
          if (s.service_type.find("AVTransport") != std::string::npos)
            control_url = "http://10.231.0.2:49494" + s.control_url;
    }
    if (control_url.empty()) std::this_thread::sleep_for(100ms);
  }
  if (control_url.empty()) die("gmediarender did not answer");
  {
    vm::CastDevice d{kDlnaId, "Bench TV", vm::CastProtocol::Dlna, kRendererDesc};
    std::lock_guard lock(state.hub->devices_mutex);
    state.hub->devices[d.id] = d;
  }
  const std::string play_dlna = "{\"deviceId\":\"" + kDlnaId + "\",\"movieId\":1}";
  const std::string stop_dlna = "{\"deviceId\":\"" + kDlnaId + "\"}";

  // 1. Direct play to PLAYING.
  std::vector<double> to_playing, answered;
  for (int i = 0; i < runs; ++i) {
    post(port, control, "/api/cast/stop", stop_dlna);
    while (transport_state(**client, control_url) == "PLAYING") std::this_thread::sleep_for(10ms);
    const auto t0 = Clock::now();
    if (post(port, control, "/api/cast/play", play_dlna) != 200) die("play to gmediarender failed");
    answered.push_back(ms(Clock::now() - t0));
    while (transport_state(**client, control_url) != "PLAYING") {
      if (Clock::now() - t0 > 20s) die("gmediarender never played");
      std::this_thread::sleep_for(5ms);
    }
    to_playing.push_back(ms(Clock::now() - t0));
  }
  std::printf("direct play to gmediarender: PLAYING after %.1f ms median (min %.1f, max %.1f; API answer %.1f ms)"
              " over %d runs; goal < 1000 ms\n",
              median(to_playing), *std::min_element(to_playing.begin(), to_playing.end()),
              *std::max_element(to_playing.begin(), to_playing.end()), median(answered), runs);

  // 3. 50 concurrent seeks while it plays (no poller yet: every event is a seek's).
  {
    auto events = state.bus.subscribe();
    std::vector<double> latency(50);
    std::vector<int> status(50);
    std::vector<std::thread> seekers;
    std::atomic<bool> go{false};
    for (int i = 0; i < 50; ++i)
      seekers.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        const auto t0 = Clock::now();
        status[i] = post(port, control, "/api/cast/seek",
                         "{\"deviceId\":\"" + kDlnaId + "\",\"positionSecs\":" + std::to_string(i + 1) + "}");
        latency[i] = ms(Clock::now() - t0);
      });
    go = true;
    for (auto& t : seekers) t.join();
    std::this_thread::sleep_for(200ms);
    std::multiset<double> seen;
    for (vm::BusMessage m = events.try_receive(); m.kind == vm::BusMessage::Kind::Text; m = events.try_receive())
      seen.insert(nlohmann::json::parse(*m.text)["positionSecs"].get<double>());
    int ok = static_cast<int>(std::count(status.begin(), status.end(), 200));
    int lost = 0, twice = 0;
    for (int i = 1; i <= 50; ++i) {
      const auto n = seen.count(static_cast<double>(i));
      lost += n == 0;
      twice += n > 1;
    }
    std::printf("50 concurrent seeks: %d answered 200; latency p50 %.1f ms, p95 %.1f ms, max %.1f ms; "
                "%zu cast events, %d lost, %d duplicated\n",
                ok, percentile(latency, 0.5), percentile(latency, 0.95), percentile(latency, 1.0), seen.size(), lost,
                twice);
  }

  // 2. HLS remux to the Cast receiver, next to the HLS session alone.
  {
    auto missing = vm::castv2::test::ReceiverPeer::missing_requirement(VELMARIN_SOURCE_DIR);
    if (!missing.empty()) {
      std::printf("HLS cast: skipped (%s)\n", missing.c_str());
    } else {
      fs::create_directories(work + "/peer");
      auto peer = vm::castv2::test::ReceiverPeer::start("normal", work + "/peer", VELMARIN_SOURCE_DIR);
      if (!peer) die(peer.error().chain());
      const std::string id = "chromecast:127.0.0.1:" + std::to_string((*peer)->port());
      {
        vm::CastDevice d{id, "Bench Cast", vm::CastProtocol::Chromecast, "127.0.0.1:" + std::to_string((*peer)->port())};
        std::lock_guard lock(state.hub->devices_mutex);
        state.hub->devices[d.id] = d;
      }
      vm::HlsConfig ref_config;
      ref_config.root = work + "/hls-ref";
      vm::HlsManager reference(ref_config);
      std::vector<double> cast_ms, hls_ms;
      for (int i = 0; i < runs; ++i) {
        vm::HlsRequest request;
        request.source = work + "/place/remux" + std::to_string(runs + i) + ".mkv";
        request.ffmpeg = "ffmpeg";
        request.movie_id = 100 + runs + i;
        const auto h0 = Clock::now();
        auto started = reference.start(request);
        if (!started) die("reference HLS session failed: " + started.error().text());
        hls_ms.push_back(ms(Clock::now() - h0));
        const auto t0 = Clock::now();
        std::string answer;
        if (post(port, control, "/api/cast/play",
                 "{\"deviceId\":\"" + id + "\",\"movieId\":" + std::to_string(100 + i) + "}", &answer) != 200)
          die("HLS cast failed: " + answer);
        cast_ms.push_back(ms(Clock::now() - t0));
      }
      std::printf("HLS remux cast to the Cast receiver: %.1f ms median; the HLS session alone %.1f ms; ratio %.2f"
                  " (goal <= 1.2)\n",
                  median(cast_ms), median(hls_ms), median(cast_ms) / median(hls_ms));
      vm::stop_all_hls_sessions();
    }
  }

  // 4. The poller's cost while gmediarender plays.
  {
    post(port, control, "/api/cast/play", play_dlna);
    constexpr auto kWindow = 20s;
    const double w = std::chrono::duration<double>(kWindow).count();
    const double base0 = cpu_seconds();
    std::this_thread::sleep_for(kWindow);
    const double without = cpu_seconds() - base0;
    auto polls = std::make_shared<std::atomic<int>>(0);
    vm::PollerOptions options;
    options.poll = [polls](vm::CastDevice d) {
      ++*polls;
      return vm::poll_device(std::move(d));
    };
    asio::co_spawn(io, vm::run_cast_poller(state.hub, state.bus, state.db, options), asio::detached);
    state.hub->wake.notify();
    const double with0 = cpu_seconds();
    std::this_thread::sleep_for(kWindow);
    const double with = cpu_seconds() - with0;
    const int playing_polls = polls->exchange(0);
    post(port, control, "/api/cast/stop", stop_dlna);
    const double idle0 = cpu_seconds();
    std::this_thread::sleep_for(kWindow);
    const double idle = cpu_seconds() - idle0;
    std::printf("poller while playing: %.2f CPU s per hour of playback (%.3f s with, %.3f s without, per %.0f s), "
                "%.1f polls per minute; idle: %d polls in %.0f s, %.3f CPU s\n",
                std::max(0.0, with - without) / w * 3600.0, with, without, w, playing_polls * 60.0 / w,
                polls->load(), w, idle);
  }

  if (signal.sender) signal.sender->fire();
  renderer->kill_and_wait();
  io.stop();
  for (auto& t : threads) t.join();
  std::error_code ec;
  fs::remove_all(work, ec);
  vm::run_process({VELMARIN_SOURCE_DIR "/scripts/netns-pair", "destroy", kNsA, kNsB});
  std::fflush(stdout);
  std::_Exit(0);
}
