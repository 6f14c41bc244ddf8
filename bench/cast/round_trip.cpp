// Times renderer commands as the hub sends them. DLNA (needs root): gmediarender in a
// namespace pair, SetAVTransportURI+Play, Seek and GetPositionInfo through our client,
// then the same envelopes posted by the curl tool in the same run; the ratio is ours
// over curl's median. Chromecast: one status session (connect, TLS, CONNECT, PING,
// three exchanges, CLOSE) against the scripted receiver.
//
// cast_round_trip [rounds]
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cast/chromecast.h"
#include "cast/dlna/control.h"
#include "castv2/receiver_peer.h"
#include "core/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each measured step is timed with a steady clock, and the samples are reduced to minimum, median
// and 90th percentile. main runs the DLNA part and passes it the Chromecast part as a callback.
// The DLNA part calls it after its own rounds, inside the namespace it has joined, or at once when
// it has to skip. Coroutines of the client are driven to their end one at a time on the calling
// thread, so no two timed operations overlap. The exit code is 0 only if the parts that ran
// completed all their rounds.
const std::string kSource = VELMARIN_SOURCE_DIR;

// Blocks until the coroutine is done, on an io_context of its own. The result travels in an
// optional because Asio needs a default-constructed value to pass along beside an exception, and T
// may have no default constructor. An exception from the coroutine comes out of future.get().
template <class T>
T run_async(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  // The captured op lives in the closure, not in the coroutine frame, so the closure needs a name
  // that outlives io.run(). Calling a temporary lambda here would leave the coroutine with a
  // dangling capture.
  auto wrapped = [op = std::move(op)]() mutable -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(op));
  };
  auto future = boost::asio::co_spawn(io, wrapped(), boost::asio::use_future);
  // Returns once the context has no work left, so the get() below finds its result ready.
  io.run();
  return std::move(*future.get());
}

struct Stats {
  double min, median, p90;
};
// Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty. With
// 50 samples the median is element 25 and p90 is element 45; with one sample all three figures are
// that sample.
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}
double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `fn` on a thread that joined /run/netns/<name>; children it spawns live there too.
bool in_netns(const std::string& name, const std::function<void()>& fn) {
  // Written by the thread and read after join(), so it needs no lock. It tells only whether the
  // namespace was entered, not whether fn succeeded.
  bool joined = false;
  // setns changes the network namespace of the calling thread alone, so a short-lived thread
  // leaves the caller where it was.
  std::thread t([&] {
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (joined) fn();
  });
  t.join();
  return joined;
}

// -f turns an HTTP error status into a failing exit code, which is how a refused action becomes
// false. The empty Expect header stops curl from waiting for a 100 Continue before it sends the
// body, and -m 10 ends a hung call after ten seconds. Starting the curl process is part of the
// measured time.
bool curl_post(const std::string& url, const std::string& service_type, const std::string& action,
               const std::string& args) {
  auto r = vm::run_process({"curl", "-s", "-o", "/dev/null", "-f", "--noproxy", "*", "-m", "10", "-X", "POST", url,
                            "-H", "Content-Type: text/xml; charset=\"utf-8\"", "-H",
                            "SOAPACTION: \"" + service_type + "#" + action + "\"", "-H", "Expect:", "--data-binary",
                            vm::soap_envelope(service_type, action, args)});
  return r.ok() && r->success();
}

// Returns 0 when the benchmark is skipped or every round succeeded, and 1 otherwise.
int chromecast_bench(int rounds) {
  if (auto missing = vm::castv2::test::ReceiverPeer::missing_requirement(kSource); !missing.empty()) {
    std::printf("chromecast status round trip: skipped (%s)\n", missing.c_str());
    return 0;
  }
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/cast-bench-XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl holds the real path from here on.
  if (!mkdtemp(tmpl.data())) return 1;
  int status = 1;
  {
    // Lives in an inner block so that the peer is destroyed before its folder is removed below.
    auto peer = vm::castv2::test::ReceiverPeer::start("normal", tmpl, kSource);
    if (!peer.ok()) {
      std::fprintf(stderr, "chromecast status round trip: %s\n", peer.error().chain().c_str());
    } else {
      std::vector<double> ms;
      for (int i = 0; i < rounds; ++i) {
        const auto t = Clock::now();
        auto s = run_async(vm::chromecast_status("127.0.0.1", (*peer)->port()));
        if (!s.ok()) {
          std::fprintf(stderr, "chromecast status round trip: %s\n", s.error().text().c_str());
          break;
        }
        ms.push_back(elapsed_ms(t));
      }
      // A failed round leaves the list short, and then no figures are printed. As main passes at
      // least 1 round, stats() gets at least one sample here.
      if (static_cast<int>(ms.size()) == rounds) {
        const Stats s = stats(ms);
        std::printf("chromecast status session %d rounds: min %.2f ms, median %.2f ms, p90 %.2f ms\n", rounds, s.min,
                    s.median, s.p90);
        status = 0;
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return status;
}

// `also` runs in the sender's namespace afterwards: the blocking pool's threads were
// made there, so every later session of this process starts from there too.
int dlna_bench(int rounds, const std::function<int()>& also) {
  // Skipping is not a failure: the other benchmark still runs, in the current namespace, and its
  // result is returned.
  if (geteuid() != 0) {
    std::printf("dlna round trip: skipped (needs root for network namespaces)\n");
    return also();
  }
  if (!vm::find_executable("gmediarender") || !vm::find_executable("curl")) {
    std::printf("dlna round trip: skipped (needs gmediarender and curl)\n");
    return also();
  }
  // The process id keeps the names of two simultaneous runs apart.
  const std::string a = "vmb-cast-a-" + std::to_string(getpid()), b = "vmb-cast-b-" + std::to_string(getpid());
  const std::string pair_script = kSource + "/scripts/netns-pair";
  auto made = vm::run_process({pair_script, "create", a, b});
  if (!made.ok() || !made->success()) {
    std::fprintf(stderr, "dlna round trip: netns-pair failed\n");
    return 1;
  }
  // Stays 1 on every early return below; only the callback's result replaces it, once all rounds
  // are done.
  int status = 1;
  std::string dir = std::filesystem::temp_directory_path().string() + "/cast-bench-dlna-XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  {
    // The clip the renderer plays, served by nginx in the sender's namespace.
    std::filesystem::create_directories(dir + "/tmp");
    // Thirty seconds of test picture and tone. The faststart flag moves the index to the front of
    // the file, so a player can begin before it has the end.
    auto clip = vm::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10",
                                 "-f", "lavfi", "-i", "sine=frequency=440", "-t", "30", "-c:v", "libx264", "-preset",
                                 "ultrafast", "-c:a", "aac", "-movflags", "+faststart", dir + "/bench.mp4"});
    if (!clip.ok() || !clip->success()) std::fprintf(stderr, "dlna round trip: ffmpeg failed\n");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx reads it.
    std::ofstream(dir + "/nginx.conf")
        << "user root;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log error;\n"
        << "events { worker_connections 64; }\nhttp {\n  access_log off;\n  types { video/mp4 mp4; }\n"
        << "  client_body_temp_path " << dir << "/tmp;\n  proxy_temp_path " << dir << "/tmp;\n"
        << "  fastcgi_temp_path " << dir << "/tmp;\n  uwsgi_temp_path " << dir << "/tmp;\n"
        << "  scgi_temp_path " << dir << "/tmp;\n  server { listen 10.231.0.1:8080; root " << dir << "; }\n}\n";
    // "daemon off" keeps nginx in the foreground, so the spawned process stays the server instead
    // of forking away.
    auto nginx = vm::ChildProcess::spawn(
        {"ip", "netns", "exec", a, "nginx", "-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off;"}, {});
    // The fake sinks discard sound and picture, but sync=true keeps them to the clock, so the clip
    // plays at its real speed. The port must match the one in the location URL below.
    auto renderer = vm::ChildProcess::spawn(
        {"ip", "netns", "exec", b, "gmediarender", "-I", "vm0", "-p", "49494", "-f", "Bench renderer",
         "--gstout-audiopipe", "fakesink sync=true", "--gstout-videopipe", "fakesink sync=true"},
        {});
    if (!renderer.ok()) {
      std::fprintf(stderr, "dlna round trip: %s\n", renderer.error().chain().c_str());
    } else {
      // The lambda may capture by reference because in_netns joins its thread before it returns.
      // Errors inside print their own message and leave status at 1; the message after the lambda
      // is for a failed join only.
      if (!in_netns(a, [&] {
        const std::string location = "http://10.231.0.2:49494/description.xml";
        const std::string media = "http://10.231.0.1:8080/bench.mp4";
        vm::CastDevice device{"dlna:" + location, "Bench renderer", vm::CastProtocol::Dlna, location, {}, true};
        std::optional<vm::DlnaDescription> desc;
        // Until the renderer lists its services (an early answer may have none yet).
        for (int i = 0; i < 100 && !(desc && vm::find_service(*desc, "AVTransport")); ++i) {
          // Drops what an earlier try may have cached, or an answer without services could come
          // back again.
          vm::description_cache().remove(location);
          auto d = run_async(vm::fetch_device_description(location));
          if (d) desc = *d;
          else std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!desc) {
          std::fprintf(stderr, "dlna round trip: renderer did not answer\n");
          return;
        }
        const vm::DlnaService* av = vm::find_service(*desc, "AVTransport");
        // The loop can end with a description that has no AVTransport. Then av is null, and this
        // branch yields an error instead of dereferencing it.
        auto control = av ? vm::control_url_for(*desc, *av) : vm::Result<std::string, vm::CastError>(vm::fail(vm::CastError::protocol("no AVTransport")));
        if (!control) {
          std::fprintf(stderr, "dlna round trip: %s\n", control.error().text().c_str());
          return;
        }
        // Prepared before the loop, from the same command values our client gets, so both sides
        // ask for the same thing.
        const auto load_actions = vm::dlna_actions(vm::LoadCommand{media, "Bench & title"});
        const auto seek_action = vm::dlna_actions(vm::SeekCommand{5})[0];
        const std::string position_args = "<InstanceID>0</InstanceID>";

        // Index 0 is the load, 1 the seek and 2 the position query, in the order of the names
        // printed below.
        std::vector<double> ours[3], theirs[3];
        for (int i = 0; i < rounds; ++i) {
          auto t = Clock::now();
          auto loaded = run_async(vm::dlna_command(device, vm::LoadCommand{media, "Bench & title"}));
          if (!loaded.ok()) {
            std::fprintf(stderr, "dlna round trip: load: %s\n", loaded.error().text().c_str());
            return;
          }
          // Taken before the pause, so the settling time is not counted.
          ours[0].push_back(elapsed_ms(t));
          // The renderer restarts its pipeline on each Play; a Play that overtakes a
          // starting pipeline can bring it down, so let it settle (untimed).
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          t = Clock::now();
          if (!run_async(vm::dlna_command(device, vm::SeekCommand{5})).ok()) {
            // A renderer without media may refuse the seek: time it all the same.
          }
          ours[1].push_back(elapsed_ms(t));
          t = Clock::now();
          auto pos = run_async(vm::soap_call_cached(*desc, "AVTransport", "GetPositionInfo", position_args));
          if (!pos.ok()) {
            std::fprintf(stderr, "dlna round trip: position: %s\n", pos.error().text().c_str());
            return;
          }
          ours[2].push_back(elapsed_ms(t));

          t = Clock::now();
          // Both posts share one timer because our single load command covers both actions too.
          // The second is sent only if the first succeeded.
          if (!curl_post(*control, av->service_type, load_actions[0].action, load_actions[0].arguments) ||
              !curl_post(*control, av->service_type, load_actions[1].action, load_actions[1].arguments)) {
            std::fprintf(stderr, "dlna round trip: curl load failed\n");
            return;
          }
          theirs[0].push_back(elapsed_ms(t));
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          t = Clock::now();
          // The result is ignored, as for our own seek, so a refusal is timed on both sides alike.
          curl_post(*control, av->service_type, seek_action.action, seek_action.arguments);
          theirs[1].push_back(elapsed_ms(t));
          t = Clock::now();
          if (!curl_post(*control, av->service_type, "GetPositionInfo", position_args)) {
            std::fprintf(stderr, "dlna round trip: curl position failed\n");
            return;
          }
          theirs[2].push_back(elapsed_ms(t));
        }
        const char* names[3] = {"SetAVTransportURI+Play", "Seek", "GetPositionInfo"};
        for (int k = 0; k < 3; ++k) {
          // Every failure that cuts a round short returns before this point, so each list holds
          // exactly one sample per round.
          const Stats o = stats(ours[k]), c = stats(theirs[k]);
          // With medians of 4 ms for ours and 8 ms for curl the ratio is 0.50; below 1 our client
          // is faster.
          std::printf("dlna %-22s %d rounds: ours median %.2f ms (min %.2f, p90 %.2f); curl median %.2f ms "
                      "(min %.2f, p90 %.2f); ratio %.2f\n",
                      names[k], rounds, o.median, o.min, o.p90, c.median, c.min, c.p90, o.median / c.median);
        }
        status = also();
      }))
        std::fprintf(stderr, "dlna round trip: cannot join namespace %s\n", a.c_str());
    }
  }
  (void)vm::run_process({pair_script, "destroy", a, b});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}

}  // namespace

// atoi gives 0 for text that is no number, and max raises that and negative values to 1. No
// argument means 50 rounds.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
  return dlna_bench(rounds, [rounds] { return chromecast_bench(rounds); });
}
