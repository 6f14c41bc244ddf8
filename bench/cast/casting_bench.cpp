// Casting figures against real renderers (needs root: the renderer runs in a network
// namespace of its own, joined to ours by a veth pair):
//   1. /api/cast/play to gmediarender reporting PLAYING (direct file; goal under 50 ms).
//   2. /api/cast/play to the scripted Cast receiver reporting PLAYING with an HLS remux,
//      next to the HLS session's own ready time for the same kind of file in the same run
//      (ratio; goal within 1.2x). Each run is a fresh process: the HLS manager holds at
//      most two sessions and a cast never stops the one it loaded before, so a third
//      title in one process would meet a full table.
//   3. 50 concurrent seeks from the API to gmediarender: latency, and whether exactly
//      one `cast` event arrived per seek (none lost, none twice).
//   4. The position poller, on a thread of its own, while gmediarender plays and while
//      nothing casts: process CPU with the poller less the same playback without it, the
//      poller thread's own CPU, both scaled to an hour of playback; its wake-ups (cycles
//      counted through the poller's hook, and the thread's voluntary context switches).
//   5. The Chromecast status read as the poller makes it (our session runner on the
//      device pool), next to bare castv2 calls making the same exchanges (connect, TLS,
//      CONNECT, PING, receiver status, app CONNECT, media status twice, CLOSE) against
//      the same receiver.
// A renderer that died under load (gmediarender aborts on assertions of its own now and
// then) is started again before the next step, and the run says so.
// Usage: casting_bench [--runs N] [--window SECONDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "../support/loopback.h"
#include "cast/chromecast.h"
#include "cast/device_gate.h"
#include "cast/dlna/control.h"
#include "cast/http_client.h"
#include "cast/poller.h"
#include "castv2/connection.h"
#include "castv2/media.h"
#include "castv2/receiver.h"
#include "castv2/receiver_peer.h"
#include "castv2/virtual_connection.h"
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

// Named after the process: two runs on one machine must not share or destroy each
// other's namespaces.
const std::string kNsA = "vmbench-cast-" + std::to_string(getpid()) + "-a";
const std::string kNsB = "vmbench-cast-" + std::to_string(getpid()) + "-b";
const std::string kRendererDesc = "http://10.231.0.2:49494/description.xml";
const std::string kDlnaId = "dlna:" + kRendererDesc;
bool g_hls_child = false;  // a child owns no namespace
std::string g_work;          // the temporary folder, removed on every exit of the parent
vm::ChildProcess* g_renderer = nullptr;  // ended on every exit of the parent

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "casting_bench: %s\n", why.c_str());
  if (!g_hls_child) {
    if (g_renderer) (void)g_renderer->kill_and_wait();
    (void)vm::run_process({VELMARIN_SOURCE_DIR "/scripts/netns-pair", "destroy", kNsA, kNsB});
    std::error_code ec;
    if (!g_work.empty()) std::filesystem::remove_all(g_work, ec);
  }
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
  const int fd = vm::bench::connect_loopback(port);
  if (fd < 0) return 0;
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

double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock{};
  timespec t{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0.0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The voluntary context switches of one thread of this process: each is a sleep that
// the thread went into on its own, so one per wake-up at most.
long voluntary_switches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  return -1;
}

std::string make_clip(const std::string& path, int seconds, const std::string& size = "640x360") {
  auto r = vm::run_process({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=" + size + ":rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-t",
                            std::to_string(seconds), "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac", path},
                           {.timeout = 300000ms});
  if (!r || !r->success()) die("ffmpeg: " + (r ? r->output : r.error().chain()));
  return path;
}

// The LAN server with the content and cast routes over a catalog of its own, on four
// runtime threads.
struct Rig {
  vm::LanServerState state;
  uint16_t port = 0;
  vm::ShutdownSignal signal = vm::make_shutdown_signal();
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::string control;

  // `movies`: (id, file name below `place`, playability).
  Rig(const std::string& db_path, const std::string& place, const std::string& cover_dir,
      const std::vector<std::tuple<int, std::string, std::string>>& movies) {
    auto conn = vm::open_catalog(db_path);
    if (!conn) die(conn.error().chain());
    state.db = std::make_shared<vm::Database>(std::move(*conn));
    state.bus = vm::SseBus();
    state.hub = std::make_shared<vm::CastHub>();
    state.control = std::make_shared<vm::ServerControl>();
    state.cover_dir = cover_dir;
    state.media_roots = std::make_shared<vm::MediaRootCache>();
    state.capabilities = {*vm::generate_capability(), *vm::generate_capability(), *vm::generate_capability()};
    vm::with_catalog(state.db, [&](vm::db::Connection& c) {
      (void)c.exec("INSERT INTO place (id, path) VALUES (1, '" + place + "')");
      for (const auto& [id, file, playability] : movies)
        (void)c.exec("INSERT INTO movie (id, title, relative_path, place_id, playability) VALUES (" +
                     std::to_string(id) + ", 'Bench', '/" + file + "', 1, '" + playability + "')");
    });
    auto fd = vm::http::bind_listener(asio::ip::make_address("0.0.0.0"), 0);
    if (!fd) die(fd.error().chain());
    port = *vm::http::local_port(*fd);
    const uint64_t generation = state.control->set_running(state.capabilities, port);
    vm::LanRouterOptions routes;
    vm::add_content_routes(routes, state);
    vm::add_cast_routes(routes, state);
    auto router = vm::build_lan_router(state, std::move(routes));
    guard.emplace(asio::make_work_guard(io));
    asio::co_spawn(io, vm::run_lan_server(*fd, router, std::move(signal.receiver), state.control, generation),
                   asio::detached);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    control = state.capabilities.control_capability;
  }

  void add_device(vm::CastDevice d) {
    state.hub->add_device(d);
  }

  void stop() {
    if (signal.sender) signal.sender->fire();
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

// One HLS run in a process of its own: the stand-alone HLS session's ready time for
// one remux file, and /api/cast/play of another to the Cast receiver until the receiver
// reports PLAYING. Prints "hls-run {session ms} {answer ms} {playing ms}".
int hls_child(const std::string& work, int index, uint16_t peer_port) {
  g_hls_child = true;
  const std::string dir = work + "/hls-run-" + std::to_string(index);
  fs::create_directories(dir + "/tmp");
  // The process-wide HLS root lives below TMPDIR: keep it ours.
  ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
  const std::string ref_file = "remux-ref" + std::to_string(index) + ".mkv";
  const std::string cast_file = "remux-cast" + std::to_string(index) + ".mkv";
  Rig rig(dir + "/library.db", work + "/place", dir + "/cover", {{200, cast_file, "remux"}});
  const std::string id = "chromecast:127.0.0.1:" + std::to_string(peer_port);
  rig.add_device({id, "Bench Cast", vm::CastProtocol::Chromecast, "127.0.0.1:" + std::to_string(peer_port)});

  auto reference = [&] {
    vm::HlsConfig config;
    config.root = dir + "/hls-ref";
    vm::HlsManager manager(config);  // its end stops the session's ffmpeg
    vm::HlsRequest request;
    request.source = work + "/place/" + ref_file;
    request.ffmpeg = "ffmpeg";
    request.movie_id = 300;
    const auto t0 = Clock::now();
    auto started = manager.start(request);
    if (!started) die("stand-alone HLS session failed: " + started.error().text());
    return ms(Clock::now() - t0);
  };
  double answer_ms = 0, playing_ms = 0;
  auto cast = [&] {
    const auto t0 = Clock::now();
    std::string answer;
    if (post(rig.port, rig.control, "/api/cast/play", "{\"deviceId\":\"" + id + "\",\"movieId\":200}", &answer) !=
        200)
      die("HLS cast failed: " + answer);
    answer_ms = ms(Clock::now() - t0);
    if (nlohmann::json::parse(answer).value("mode", "") != "remux") die("HLS cast not a remux: " + answer);
    // The receiver's own word, on a status session of its own.
    for (;;) {
      auto ask = [peer_port]() -> asio::awaitable<std::optional<bool>> {
        auto op = vm::chromecast_status("127.0.0.1", peer_port);  // named: see run_blocking
        auto status = co_await std::move(op);
        co_return std::optional<bool>(status && status->state == vm::PlaybackState::Playing);
      };
      if (asio::co_spawn(rig.io, ask(), asio::use_future).get().value_or(false)) break;
      if (Clock::now() - t0 > 20s) die("the Cast receiver never reported PLAYING");
      std::this_thread::sleep_for(5ms);
    }
    playing_ms = ms(Clock::now() - t0);
  };
  // Alternate which goes first, so that neither always meets a warmer machine.
  double session_ms = 0;
  if (index % 2 == 0) {
    session_ms = reference();
    cast();
  } else {
    cast();
    session_ms = reference();
  }
  std::printf("hls-run %.3f %.3f %.3f\n", session_ms, answer_ms, playing_ms);
  std::fflush(stdout);
  vm::stop_all_hls_sessions();
  rig.stop();
  std::_Exit(0);
}

// The status read through our session runner next to bare castv2 calls making the same
// exchanges, against the receiver on `peer_port`; prints one line.
int round_trip_child(uint16_t peer_port) {
  g_hls_child = true;
  namespace cv = vm::castv2;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  std::vector<double> ours, bare;
  int ours_ok = 0;
  for (int i = 0; i < 50; ++i) {
    auto t0 = Clock::now();
    auto ask = [peer_port]() -> asio::awaitable<std::optional<bool>> {
      auto op = vm::chromecast_status("127.0.0.1", peer_port);  // named: see run_blocking
      auto status = co_await std::move(op);
      co_return std::optional<bool>(status.ok());
    };
    ours_ok += asio::co_spawn(io, ask(), asio::use_future).get().value_or(false) ? 1 : 0;
    ours.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    auto c = cv::cast_connect("127.0.0.1", peer_port);
    if (!c) die("bare castv2 connect: " + cv::cast_client_error_display(c.error()));
    // The same exchanges as the status read: receiver status, the application's channel,
    // its media status, then the status of its first media session.
    auto failed = [](const cv::CastClientError& e) -> cv::CastStatus { return vm::Unexpected<cv::CastClientError>{e}; };
    cv::CastStatus step = cv::open_virtual_connection(*c, "receiver-0");
    if (step) step = cv::send_ping(*c);
    std::string transport;
    if (step) {
      auto status = cv::get_receiver_status(*c);
      if (!status) step = failed(status.error());
      else if (status->applications.empty()) die("bare castv2 round trip: no application");
      else transport = status->applications.front().transport_id;
    }
    if (step) step = cv::open_virtual_connection(*c, transport);
    std::optional<int32_t> session;
    if (step) {
      auto media = cv::media_get_status(*c, transport, std::nullopt);
      if (!media) step = failed(media.error());
      else if (media->empty()) die("bare castv2 round trip: nothing loaded");
      else session = media->front().media_session_id;
    }
    if (step) {
      auto media = cv::media_get_status(*c, transport, session);
      if (!media) step = failed(media.error());
    }
    if (step) step = cv::close_virtual_connection(*c);
    if (!step) die("bare castv2 round trip: " + cv::cast_client_error_display(step.error()));
    c = cv::CastResult<cv::CastConnection>(cv::cast_fail(cv::CastErrorKind::Io, "dropped"));  // the close is timed too
    bare.push_back(ms(Clock::now() - t0));
  }
  std::printf("Chromecast status read (the poller's, through our session runner on the device pool: connect, "
              "TLS, CONNECT, PING, receiver GET_STATUS, app CONNECT, media GET_STATUS twice, CLOSE): median %.2f ms "
              "(min %.2f, p90 %.2f; %d of 50 answered); bare castv2, the same exchanges on the calling thread: "
              "median %.2f ms (min %.2f, p90 %.2f); ratio %.2f\n",
              median(ours), *std::min_element(ours.begin(), ours.end()), percentile(ours, 0.9), ours_ok,
              median(bare), *std::min_element(bare.begin(), bare.end()), percentile(bare, 0.9),
              median(ours) / median(bare));
  std::fflush(stdout);
  guard.reset();
  runner.join();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int window_secs = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--window") window_secs = std::max(5, std::atoi(argv[i + 1]));
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::string(argv[1]) == "--round-trip-child")
    return round_trip_child(static_cast<uint16_t>(std::atoi(argv[2])));
  if (argc == 5 && std::string(argv[1]) == "--hls-child")
    return hls_child(argv[2], std::atoi(argv[3]), static_cast<uint16_t>(std::atoi(argv[4])));
  if (geteuid() != 0) {
    std::fprintf(stderr, "casting_bench: needs root (network namespaces)\n");
    return 2;
  }
  (void)vm::run_process({VELMARIN_SOURCE_DIR "/scripts/netns-pair", "destroy", kNsA, kNsB});
  auto made = vm::run_process({VELMARIN_SOURCE_DIR "/scripts/netns-pair", "create", kNsA, kNsB});
  if (!made || !made->success()) die("netns-pair: " + (made ? made->output : made.error().chain()));
  // Every thread made from here on, and every child, lives in namespace A.
  int nsfd = ::open(("/run/netns/" + kNsA).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) die("setns");
  ::close(nsfd);

  const std::string work = fs::temp_directory_path() / ("vm-casting-bench-" + std::to_string(getpid()));
  g_work = work;
  fs::create_directories(work + "/place");
  fs::create_directories(work + "/tmp");
  ::setenv("TMPDIR", (work + "/tmp").c_str(), 1);
  // Plays through both poller windows with room to spare.
  make_clip(work + "/place/long.mp4", 2 * window_secs + 40, "320x180");
  for (int i = 0; i < runs; ++i) {
    make_clip(work + "/place/remux-ref" + std::to_string(i) + ".mkv", 20);
    make_clip(work + "/place/remux-cast" + std::to_string(i) + ".mkv", 20);
  }

  Rig rig(work + "/library.db", work + "/place", work + "/cover", {{1, "long.mp4", "direct"}});
  const uint16_t port = rig.port;
  const std::string& control = rig.control;
  vm::LanServerState& state = rig.state;

  auto client = vm::build_device_http_client({std::chrono::milliseconds(5000)});
  if (!client) die(client.error());
  std::optional<vm::ChildProcess> renderer;
  std::string control_url;
  int restarts = 0;
  std::optional<int> renderer_ended;  // its wait status once it has died
  auto renderer_dead = [&] {
    if (!renderer_ended && renderer) renderer_ended = renderer->try_wait();
    return renderer_ended.has_value();
  };
  // gmediarender now and then aborts on an assertion of its own under load: a renderer
  // that died is started again (and said so), so that one abort does not end the run.
  auto renderer_up = [&] {
    if (renderer) {
      if (!renderer_dead()) return;
      if (++restarts > 10) die("gmediarender died more than 10 times");
      std::fprintf(stderr, "casting_bench: gmediarender died (wait status %d); restarting it (restart %d)\n",
                   *renderer_ended, restarts);
      renderer_ended.reset();
    }
    auto spawned = vm::ChildProcess::spawn(
        {"ip", "netns", "exec", kNsB, "gmediarender", "-I", "vm0", "-f", "Bench TV", "-u",
         "6b0c4c1e-0000-4000-8000-0000000bench", "--gstout-videopipe", "fakesink sync=true", "--gstout-audiopipe",
         "fakesink sync=true"},
        {work + "/renderer.log", {}});
    if (!spawned) die(spawned.error().chain());
    renderer = std::move(*spawned);
    g_renderer = &*renderer;
    control_url.clear();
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
    // Its services are cached by description URL: a restarted one is read afresh.
    vm::description_cache().remove(kRendererDesc);
    // The app takes a renderer that left a request unanswered for unreachable a while.
    if (restarts > 0) std::this_thread::sleep_for(vm::DeviceGateOptions{}.unreachable_hold + 100ms);
  };
  renderer_up();
  rig.add_device({kDlnaId, "Bench TV", vm::CastProtocol::Dlna, kRendererDesc});
  const std::string play_dlna = "{\"deviceId\":\"" + kDlnaId + "\",\"movieId\":1}";
  const std::string stop_dlna = "{\"deviceId\":\"" + kDlnaId + "\"}";

  // 1. Direct play to PLAYING.
  std::vector<double> to_playing, answered;
  for (int i = 0; i < runs; ++i) {
    renderer_up();
    post(port, control, "/api/cast/stop", stop_dlna);
    while (transport_state(**client, control_url) == "PLAYING") std::this_thread::sleep_for(10ms);
    const auto t0 = Clock::now();
    if (std::string answer; post(port, control, "/api/cast/play", play_dlna, &answer) != 200) {
      std::this_thread::sleep_for(200ms);  // time for a crash to be seen as one
      if (!renderer_dead()) die("play to gmediarender failed: " + answer);
      --i;  // this run again, on a fresh renderer
      continue;
    }
    answered.push_back(ms(Clock::now() - t0));
    while (transport_state(**client, control_url) != "PLAYING" && !renderer_dead()) {
      if (Clock::now() - t0 > 20s) die("gmediarender never played");
      std::this_thread::sleep_for(5ms);
    }
    if (renderer_dead()) {  // this run again, on a fresh renderer
      answered.pop_back();
      --i;
      continue;
    }
    to_playing.push_back(ms(Clock::now() - t0));
  }
  std::printf("direct play to gmediarender: PLAYING after %.1f ms median (min %.1f, max %.1f; API answer %.1f ms)"
              " over %d runs; goal < 50 ms\n",
              median(to_playing), *std::min_element(to_playing.begin(), to_playing.end()),
              *std::max_element(to_playing.begin(), to_playing.end()), median(answered), runs);
  std::fflush(stdout);

  // 3. 50 concurrent seeks while it plays (no poller yet: every event is a seek's).
  {
    renderer_up();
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
    std::fflush(stdout);
  }

  // 2. HLS remux to the Cast receiver, next to the HLS session alone; a process per run.
  {
    auto missing = vm::castv2::test::ReceiverPeer::missing_requirement(VELMARIN_SOURCE_DIR);
    if (!missing.empty()) {
      std::printf("HLS cast: skipped (%s)\n", missing.c_str());
    } else {
      fs::create_directories(work + "/peer");
      auto peer = vm::castv2::test::ReceiverPeer::start("normal", work + "/peer", VELMARIN_SOURCE_DIR);
      if (!peer) die(peer.error().chain());
      const std::string self = fs::read_symlink("/proc/self/exe");
      std::vector<double> hls_ms, answer_ms, playing_ms;
      for (int i = 0; i < runs; ++i) {
        auto run = vm::run_process({self, "--hls-child", work, std::to_string(i), std::to_string((*peer)->port())},
                                   {.timeout = 120000ms, .separate_stderr = true});
        if (!run || !run->success())
          die("HLS run " + std::to_string(i) + ": " + (run ? run->output + run->error_output : run.error().chain()));
        std::fputs(run->error_output.c_str(), stderr);
        std::istringstream line(run->output.substr(run->output.find("hls-run ") + 8));
        double h = 0, a = 0, p = 0;
        if (!(line >> h >> a >> p)) die("HLS run " + std::to_string(i) + " printed: " + run->output);
        hls_ms.push_back(h);
        answer_ms.push_back(a);
        playing_ms.push_back(p);
      }
      // Every cast loaded the HLS playlist of our server, not a file.
      int loads = 0;
      for (const auto& m : (*peer)->received(0, 0ms)) {
        if (m.value("binary", true)) continue;
        auto data = nlohmann::json::parse(m.value("data", "{}"));
        if (data.value("type", "") != "LOAD") continue;
        const std::string url = data["media"].value("contentId", "");
        if (url.find("/cast-stream/") == std::string::npos || !url.ends_with("/master.m3u8"))
          die("the Cast receiver was loaded with " + url);
        ++loads;
      }
      if (loads != runs) die("the Cast receiver saw " + std::to_string(loads) + " loads");
      std::vector<double> ratios;
      for (size_t i = 0; i < hls_ms.size(); ++i) ratios.push_back(playing_ms[i] / hls_ms[i]);
      std::printf("HLS remux cast to the Cast receiver: PLAYING after %.1f ms median (min %.1f, max %.1f; API answer"
                  " %.1f ms); the HLS session alone ready after %.1f ms median (min %.1f, max %.1f); ratio %.2f"
                  " (median of the %d runs' own ratios, min %.2f, max %.2f; medians' ratio %.2f); goal <= 1.2\n",
                  median(playing_ms), *std::min_element(playing_ms.begin(), playing_ms.end()),
                  *std::max_element(playing_ms.begin(), playing_ms.end()), median(answer_ms), median(hls_ms),
                  *std::min_element(hls_ms.begin(), hls_ms.end()), *std::max_element(hls_ms.begin(), hls_ms.end()),
                  median(ratios), runs, *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()), median(playing_ms) / median(hls_ms));
      std::fflush(stdout);

      // 5. In a process of its own, like the HLS runs: children live where the receiver does.
      auto trips = vm::run_process({self, "--round-trip-child", std::to_string((*peer)->port())},
                                   {.timeout = 120000ms, .separate_stderr = true});
      if (!trips || !trips->success())
        die("round trips: " + (trips ? trips->output + trips->error_output : trips.error().chain()));
      std::fputs(trips->output.c_str(), stdout);
      std::fflush(stdout);
    }
  }

  // 4. The poller's cost, on a runtime thread of its own, while gmediarender plays and
  // while nothing casts.
  {
    renderer_up();
    if (std::string answer; post(port, control, "/api/cast/play", play_dlna, &answer) != 200)
      die("play to gmediarender failed: " + answer);
    const auto window = std::chrono::seconds(window_secs);
    const double w = static_cast<double>(window_secs);
    const double base0 = cpu_seconds();
    std::this_thread::sleep_for(window);
    const double without = cpu_seconds() - base0;

    auto wakes = std::make_shared<std::atomic<int>>(0);
    auto polls = std::make_shared<std::atomic<int>>(0);
    vm::PollerOptions options;
    options.on_wake = [wakes, polls](bool polled) {
      ++*wakes;
      if (polled) ++*polls;
    };
    asio::io_context poller_io;
    auto poller_guard = asio::make_work_guard(poller_io);
    std::atomic<pid_t> poller_tid{0};
    std::thread poller_thread([&] {
      poller_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      poller_io.run();
    });
    while (poller_tid == 0) std::this_thread::yield();
    asio::co_spawn(poller_io, vm::run_cast_poller(state.hub, state.bus, state.db, options), asio::detached);
    // What a play does for a running poller: the first poll at once.
    state.hub->wake().notify();

    struct Window {
      double process_cpu, thread_cpu;
      int wakes, polls;
      long switches;
    };
    auto measure = [&] {
      wakes->store(0);
      polls->store(0);
      const double p0 = cpu_seconds(), t0 = thread_cpu_seconds(poller_thread.native_handle());
      const long s0 = voluntary_switches(poller_tid);
      std::this_thread::sleep_for(window);
      return Window{cpu_seconds() - p0, thread_cpu_seconds(poller_thread.native_handle()) - t0, wakes->load(),
                    polls->load(), voluntary_switches(poller_tid) - s0};
    };
    const Window playing = measure();
    const std::string state_text = transport_state(**client, control_url);
    if (post(port, control, "/api/cast/stop", stop_dlna) != 200) die("stop failed");
    const Window idle = measure();
    const double per_hour = 3600.0 / w;
    std::printf("poller while gmediarender plays (%s at the window's end), %d s window: %.2f CPU s per hour of "
                "playback for the process (%.3f s with the poller, %.3f s without), %.2f CPU s per hour on the "
                "poller's thread; %.1f wake-ups per minute (%d polls), %.1f voluntary context switches per minute "
                "of its thread\n",
                state_text.c_str(), window_secs, std::max(0.0, playing.process_cpu - without) * per_hour,
                playing.process_cpu, without, playing.thread_cpu * per_hour, playing.wakes * 60.0 / w, playing.polls,
                playing.switches * 60.0 / w);
    std::printf("poller with nothing casting, %d s window: %.1f wake-ups per minute (%d polls), %.1f voluntary "
                "context switches per minute of its thread, %.3f CPU s on its thread, %.3f CPU s for the process\n",
                window_secs, idle.wakes * 60.0 / w, idle.polls, idle.switches * 60.0 / w, idle.thread_cpu,
                idle.process_cpu);
    std::fflush(stdout);
    poller_io.stop();
    poller_thread.join();
  }

  if (restarts > 0) std::printf("gmediarender died and was restarted %d times during the run\n", restarts);
  renderer->kill_and_wait();
  rig.stop();
  vm::stop_all_hls_sessions();
  std::error_code ec;
  fs::remove_all(work, ec);
  (void)vm::run_process({VELMARIN_SOURCE_DIR "/scripts/netns-pair", "destroy", kNsA, kNsB});
  std::fflush(stdout);
  std::_Exit(0);
}
