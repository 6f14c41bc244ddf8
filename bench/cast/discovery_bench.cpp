// Discovery wall time on a namespace LAN with 5 gmediarender renderers and 5 LOCATIONs
// on another host that accepts the connection and never answers; against curl fetching the same
// 10 LOCATIONs in parallel with the same 10 s limit. Needs root.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cast/discovery_peers.h"
#include "core/subprocess.h"

#include "support/netns.h"

using namespace std::chrono_literals;

int main() {
  if (geteuid() != 0) {
    std::printf("discovery bench: needs root (network namespaces)\n");
    return 0;
  }
  char tmpl[] = "/tmp/velmarin-discovery-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  // Declared first, so it goes last: after the renderers that log into the folder.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_dir{dir};
  setenv("DBUS_SYSTEM_BUS_ADDRESS", (std::string("unix:path=") + dir + "/no-bus").c_str(), 1);

  vm::test::NetnsPair pair("dbn");
  if (!pair.error().empty()) {
    std::fprintf(stderr, "%s\n", pair.error().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<vm::test::Gmediarender>> renderers;
  for (int i = 0; i < 5; ++i)
    renderers.push_back(std::make_unique<vm::test::Gmediarender>(
        pair.b(), "Renderer " + std::to_string(i + 1), "10.231.0.2", static_cast<uint16_t>(49601 + i), dir));
  for (auto& r : renderers)
    if (!r->error().empty() || !r->ready(20s)) {
      std::fprintf(stderr, "renderer did not start: %s\n%s\n", r->error().c_str(), r->log().c_str());
      return 1;
    }
  // The silent host is another machine: a LAN host's replies count against a bound of
  // their own.
  if (auto e = vm::test::ip_in(pair.b(), {"addr", "add", "10.231.0.3/24", "dev", "vm0"}); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  vm::test::ScriptedRenderers silent(pair.b(), "10.231.0.3", {});
  std::vector<std::string> replies, locations;
  for (int i = 0; i < 5; ++i) {
    locations.push_back(silent.hang_url("/silent-" + std::to_string(i) + ".xml"));
    replies.push_back("HTTP/1.1 200 OK\r\nLOCATION: " + locations.back() +
                      "\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n");
  }
  silent.set_replies(replies);
  for (auto& r : renderers) locations.push_back(r->location());

  vm::CastHub hub;
  const auto run = vm::test::discover_in(pair.a(), hub, vm::DiscoveryOptions{});
  if (!run.error.empty()) {
    std::fprintf(stderr, "%s\n", run.error.c_str());
    return 1;
  }

  std::vector<std::string> curl{"ip", "netns", "exec", pair.a(), "curl", "-s", "--parallel", "--parallel-max", "64",
                                "-m", "10"};
  for (const auto& l : locations) {
    curl.push_back("-o");
    curl.push_back("/dev/null");
    curl.push_back(l);
  }
  const auto start = std::chrono::steady_clock::now();
  auto ref = vm::run_process(curl, {.timeout = 60s});
  const double curl_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ref) {
    std::fprintf(stderr, "%s\n", ref.error().chain().c_str());
    return 1;
  }

  const double discover_s = std::chrono::duration<double>(run.elapsed).count();
  std::printf("discovery, 3 s window, 5 renderers + 5 silent LOCATIONs: %.2f s, %zu devices\n", discover_s,
              run.devices.size());
  std::printf("  goal: at most the window plus one 10 s description limit (13 s); one after another: >= 53 s\n");
  std::printf("curl --parallel, the same 10 LOCATIONs, 10 s limit: %.2f s\n", curl_s);
  std::printf("ratio discovery / curl: %.2f\n", discover_s / curl_s);
  return 0;
}
