// A LAN server on 127.0.0.1 with the real router and the library, file and stream
// routes over a real catalog file, for the route tests.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "media/hls_sessions.h"
#include "server/http_client.h"
#include "server/lan_server.h"
#include "server/media_files.h"
#include "server/routes_tools.h"

namespace vm::test {

struct RoutesFixtureOptions {
  RouteTools tools;
  std::chrono::steady_clock::duration root_ttl = std::chrono::seconds(2);
  MediaRootClock root_clock = std::chrono::steady_clock::now;
  int threads = 2;
  http::ConnectionOptions connection;
};

// The resident size of what is live: the sanitizer's quarantine of freed blocks (or
// malloc's free pages) is given back first, so that only what is held counts.
size_t resident_kib();
// Raises the soft descriptor limit to `want` when it is lower; false when the hard
// limit does not allow it.
bool descriptors_for(uint64_t want);

// Percent-encodes every byte outside the unreserved set, keeping "/" (URLs built from
// absolute paths, as the phone page and the cast hub build them).
std::string encode_path(std::string_view path);

class RoutesFixture {
 public:
  explicit RoutesFixture(RoutesFixtureOptions options = {});
  ~RoutesFixture();

  // Runs SQL on the catalog under its lock; fails the test on an error.
  void exec(const std::string& sql);
  int64_t add_place(const std::string& path);
  std::string query_text(const std::string& sql);

  // One request on a fresh connection with Host and, when `bearer`, the control capability;
  // from `source` (a loopback address standing for another peer) when given.
  HttpReply request(std::string_view method, std::string_view target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::optional<std::string_view> body = std::nullopt, bool bearer = true,
                    const char* source = nullptr);
  std::string url(std::string_view path) const;

  std::string data_dir;
  boost::asio::io_context ioc;
  LanServerState state;
  uint16_t port = 0;

 private:
  std::shared_ptr<ShutdownSender> sender_;
  std::vector<std::thread> threads_;
  std::shared_future<void> done_;
};

// The routes with a session table of their own under the test's directory (three
// server threads), for tests that start real HLS sessions.
struct HlsRoutesWorld {
  HlsRoutesWorld();
  HlsManager hls;
  RoutesFixture fixture;
};

}  // namespace vm::test
