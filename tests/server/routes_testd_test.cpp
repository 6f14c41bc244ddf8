// The headless test daemon as browser tests and the benchmark use it: flags, the one
// JSON line, a refresh that fills the catalog, the routes it serves, and a clean stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/subprocess.h"
#include "media/clips.h"
#include "server/http_client.h"
#include "server/routes_fixture.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;

// The path is built on the first call and kept for the whole run, so the returned reference stays
// valid.
const std::string& testd() {
  static const std::string path = binary_dir() + "/tests/support/velmarin-testd/velmarin-testd";
  return path;
}

// What start() hands over: the process, the file that takes its standard output, and the first
// line of that file, parsed.
struct Daemon {
  ChildProcess child;
  std::string log;
  nlohmann::json line;
};

// Starts the daemon and waits for its line on standard output.
std::optional<Daemon> start(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
  Daemon d;
  d.log = make_temp_dir("testd") + "/out";
  // The daemon's path goes in front first and the prefix in front of that, so the command reads
  // prlimit, --nofile=1024:1024, --, velmarin-testd, --data-dir and so on.
  args.insert(args.begin(), testd());
  args.insert(args.begin(), prefix.begin(), prefix.end());
  auto child = ChildProcess::spawn(args, {d.log, {}});
  if (!child) {
    ADD_FAILURE() << child.error().chain();
    return std::nullopt;
  }
  d.child = std::move(*child);
  bool got_line = false;
  wait_until(
      [&] {
        const std::string out = fs::exists(d.log) ? read_file(d.log) : "";
        // The file can be read while the daemon is still writing, so nothing is parsed before a
        // newline shows that the line is whole. Bad JSON does not throw here: it gives a discarded
        // value, which a caller's is_object() check catches.
        if (auto nl = out.find('\n'); nl != std::string::npos) {
          d.line = nlohmann::json::parse(out.substr(0, nl), nullptr, false);
          got_line = true;
        }
        // A daemon that exits early ends the wait too, so a failed start is reported at once and
        // not after 30 seconds.
        return got_line || d.child.try_wait().has_value();
      },
      std::chrono::seconds(30));
  if (got_line) return d;
  ADD_FAILURE() << "no line from the daemon: " << (fs::exists(d.log) ? read_file(d.log) : "");
  return std::nullopt;
}

// Polls until the child has ended and returns the raw wait status, to be read with WIFEXITED and
// WEXITSTATUS; empty when the limit passes first.
std::optional<int> wait_exit(ChildProcess& c, std::chrono::seconds limit) {
  std::optional<int> status;
  wait_until([&] { return (status = c.try_wait()).has_value(); }, limit);
  return status;
}

TEST(RoutesTestd, RefreshServeAndStop) {
  VM_REQUIRE_PROGRAM("ffmpeg");
  const std::string place = make_temp_dir("place");
  fs::copy_file(clip({"daemon.mkv"}), place + "/Daemon Movie.mkv");
  const std::string data = test_root() + "/data";
  auto d = start({"--data-dir", data, "--place", place, "--refresh"});
  ASSERT_TRUE(d);
  const auto& line = d->line;
  ASSERT_TRUE(line.is_object()) << read_file(d->log);
  // nlohmann sorts keys; the order on the wire is checked on the raw text below.
  const std::string raw = read_file(d->log).substr(0, read_file(d->log).find('\n'));
  // regex_match must cover the whole line, so an extra, missing or reordered key fails. "added" is
  // 1 because the place directory holds a single film.
  const std::regex form(R"(\{"port":[0-9]+,"control":"[A-Za-z0-9_-]{43}","media":"[A-Za-z0-9_-]{43}",)"
                        R"("desktop":"[A-Za-z0-9_-]{43}","added":1,"scanMs":[0-9]+\})");
  EXPECT_TRUE(std::regex_match(raw, form)) << raw;
  EXPECT_EQ(line.size(), 6u);
  EXPECT_EQ(line.at("added"), 1);
  EXPECT_TRUE(line.at("scanMs").is_number_integer());
  const std::string control = line.at("control");
  const std::string media = line.at("media");
  EXPECT_EQ(control.size(), 43u);
  EXPECT_NE(control, media);
  const uint16_t port = line.at("port");
  EXPECT_TRUE(fs::exists(data + "/library.db"));
  EXPECT_TRUE(fs::is_directory(data + "/cover"));

  auto movies = http_exchange(port, raw_request("GET", "/api/movies", {{"Host", "127.0.0.1"},
                                                                       {"Authorization", "Bearer " + control}}));
  ASSERT_TRUE(movies);
  EXPECT_EQ(movies->status, 200);
  auto list = nlohmann::json::parse(movies->body);
  ASSERT_EQ(list.size(), 1u);
  const std::string path = list[0].at("path");
  // The media token is part of the path, so this request carries no Authorization header. Range
  // ends are inclusive: bytes=0-3 asks for four bytes.
  auto file = http_exchange(port, raw_request("GET", "/cast-media/" + media + encode_path(path), {{"Host", "127.0.0.1"},
                                                                                   {"Range", "bytes=0-3"}}));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 206);
  EXPECT_EQ(file->body, read_file(place + "/Daemon Movie.mkv").substr(0, 4));

  ASSERT_EQ(::kill(d->child.pid(), SIGTERM), 0);
  auto status = wait_exit(d->child, std::chrono::seconds(10));
  ASSERT_TRUE(status) << "the daemon did not stop on SIGTERM";
  // A process ended by the default action of SIGTERM does not count as WIFEXITED, so this holds
  // only if the daemon handled the signal and returned 0.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// A thousand idle connections from one host under the usual descriptor limit: the
// oldest idle ones make room, and a phone's request is still answered at once.
TEST(RoutesTestd, IdleConnectionsPastTheDescriptorLimit) {
  VM_REQUIRE_PROGRAM("prlimit");
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1400) GTEST_SKIP() << "needs 1400 descriptors for the clients";
  // A process may raise its soft limit up to its hard limit without privilege. The test itself
  // holds all 1100 client sockets, so it needs the room.
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  const std::string data = test_root() + "/data";
  // The daemon would inherit the limit raised above, so prlimit brings it down again. The hard
  // limit is lowered as well, which keeps an unprivileged daemon from raising it; 1100 connections
  // then cannot all fit in 1024 descriptors.
  auto d = start({"--data-dir", data}, {"/usr/bin/prlimit", "--nofile=1024:1024", "--"});
  ASSERT_TRUE(d);
  const uint16_t port = d->line.at("port");
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_GE(idle.back()->fd(), 0) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto t = std::chrono::steady_clock::now();
  auto reply = http_exchange(port, raw_request("GET", "/", {{"Host", "127.0.0.1"}}));
  const auto took = std::chrono::steady_clock::now() - t;
  ASSERT_TRUE(reply) << "no answer with 1100 idle connections open";
  EXPECT_EQ(reply->status, 200);
  // Without room for newcomers the request waits for as long as the idle ones stay; a
  // sanitizer build on a loaded machine needs a few hundred milliseconds to make room.
  EXPECT_LT(took, std::chrono::seconds(1));
  idle.clear();
  ::kill(d->child.pid(), SIGTERM);
  EXPECT_TRUE(wait_exit(d->child, std::chrono::seconds(10)));
}

TEST(RoutesTestd, WithoutRefreshAndBadFlags) {
  const std::string data = test_root() + "/data";
  // Port 0 lets the system choose a free port. Without --refresh the line still carries both scan
  // fields, as zeros.
  auto d = start({"--data-dir", data, "--bind", "127.0.0.1:0"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->line.at("added"), 0);
  EXPECT_EQ(d->line.at("scanMs"), 0);
  ::kill(d->child.pid(), SIGINT);
  EXPECT_TRUE(wait_exit(d->child, std::chrono::seconds(10)));

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // 70000 is above the largest port, 65535. The nohost row has the right ADDR:PORT shape, so it
  // gets past that check and fails on the address, with another message.
  const Case cases[] = {
      {{}, "--data-dir is required"},
      {{"--data-dir", data, "--bind", "127.0.0.1"}, "--bind wants ADDR:PORT"},
      {{"--data-dir", data, "--bind", "127.0.0.1:70000"}, "--bind wants ADDR:PORT"},
      {{"--data-dir", data, "--place"}, "--place needs a value"},
      {{"--data-dir", data, "--verbose"}, "unknown argument --verbose"},
      {{"--data-dir", data, "--bind", "nohost:0"}, "bind address nohost"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testd()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_process(argv);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->success()) << c.message;
    EXPECT_NE(r->output.find(c.message), std::string::npos) << r->output;
  }
}

}  // namespace
}  // namespace vm::test
