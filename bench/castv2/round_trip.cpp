// Times one status round trip as every Chromecast operation starts: TCP connect, TLS
// handshake, CONNECT, PING, GET_STATUS and its reply, CLOSE. Prints min/median/p90.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "castv2/receiver.h"
#include "castv2/virtual_connection.h"
#include "receiver_peer.h"

// Runs whole sessions one after another against a local scripted peer and sorts their durations
// for the summary. Each round opens a fresh connection, so no handshake is saved between rounds,
// and the first failing step ends the program with 1 and no figures. The round count is at least
// 1, which the element access at the end relies on.
int main(int argc, char** argv) {
  using namespace vm::castv2;
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
  const std::string source = VELMARIN_SOURCE_DIR;
  if (auto missing = test::ReceiverPeer::missing_requirement(source); !missing.empty()) {
    std::fprintf(stderr, "castv2_round_trip: %s\n", missing.c_str());
    return 1;
  }
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/castv2-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  // The peer's folder goes on every way out.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_dir{tmpl};
  // Declared after remove_dir, so it is destroyed first and the folder goes only once the peer is
  // gone.
  auto peer = test::ReceiverPeer::start("normal", tmpl, source);
  if (!peer.ok()) {
    std::fprintf(stderr, "castv2_round_trip: %s\n", peer.error().chain().c_str());
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto c = cast_connect("127.0.0.1", (*peer)->port());
    // The && chain keeps the protocol order and stops at the first failure, so *c is touched only
    // after a successful connect.
    bool ok = c.ok() && open_virtual_connection(*c, "receiver-0").ok() && send_ping(*c).ok() &&
              get_receiver_status(*c).ok() && close_virtual_connection(*c).ok();
    if (!ok) {
      std::fprintf(stderr, "castv2_round_trip: round %d failed\n", i);
      return 1;
    }
    c = CastResult<CastConnection>(cast_fail(CastErrorKind::Io, "dropped"));  // close the TCP connection in the timing
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // With 200 rounds the median is element 100 and p90 is element 180.
  std::sort(ms.begin(), ms.end());
  std::printf("castv2 round trip (connect+TLS+CONNECT+PING+GET_STATUS+CLOSE), %d rounds: min %.2f ms, "
              "median %.2f ms, p90 %.2f ms\n",
              rounds, ms.front(), ms[ms.size() / 2], ms[ms.size() * 9 / 10]);
  return 0;
}
