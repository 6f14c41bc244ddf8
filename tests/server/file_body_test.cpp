// File bodies as the connection sends them (page cache without a copy, or pool reads
// for what is not resident): exact bytes at the edges, a file that shrinks mid-body,
// readers that stall past the write deadline, data evicted from the cache, and hung
// probes beside file readers.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "global_state/file_pool.h"
#include "server/http/file_body.h"
#include "server/routes_fixture.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  uint32_t x = 777;
  for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return bytes;
}

struct Files {
  std::string dir;
  std::string bytes;  // of big.mkv
  int64_t place = 0;
};

Files make_files(RoutesFixture& f, size_t size) {
  Files out{fs::canonical(make_temp_dir("bodies")).string(), pattern(size)};
  write_file(out.dir + "/big.mkv", out.bytes);
  out.place = f.add_place(out.dir);
  return out;
}

std::string get_request(RoutesFixture& f, const std::string& path, const std::string& extra = "") {
  return "GET /media" + encode_path(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         f.state.capabilities.control_capability + "\r\n" + extra + "\r\n";
}

// Everything the peer sends until it closes or `limit` passes.
std::pair<std::string, bool> read_to_close(int fd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::string out;
  std::string buf(256 * 1024, '\0');
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return {out, true};
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return {out, false};
}

size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

TEST(FileBody, RangesAtTheEdges) {
  RoutesFixture f;
  const size_t size = 3 * 1024 * 1024 + 5;
  Files files = make_files(f, size);
  struct Case {
    const char* name;
    std::string range;
    size_t first, length;
  };
  const Case cases[] = {
      {"last byte", "bytes=" + std::to_string(size - 1) + "-", size - 1, 1},
      {"suffix", "bytes=-70000", size - 70000, 70000},
      {"across a piece boundary to the end", "bytes=1048570-", 1048570, size - 1048570},
      {"whole file", "", 0, size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.range.empty()) headers.push_back({"Range", c.range});
    HttpReply r = f.request("GET", "/media" + encode_path(files.dir + "/big.mkv"), headers);
    EXPECT_EQ(r.status, c.range.empty() ? 200 : 206);
    EXPECT_TRUE(r.body == files.bytes.substr(c.first, c.length)) << r.body.size() << " bytes differ";
  }
}

TEST(FileBody, AFileThatShrinksWhileSentEndsTheConnection) {
  RoutesFixture f;
  const size_t size = 48 * 1024 * 1024;
  Files files = make_files(f, size);
  RawConnection c(f.port, 8192);
  ASSERT_TRUE(c.send(get_request(f, files.dir + "/big.mkv")));
  std::string got;
  ASSERT_TRUE(c.read_until(got, "\r\n\r\n", 5s));
  ASSERT_EQ(::truncate((files.dir + "/big.mkv").c_str(), 1024 * 1024), 0);
  auto [rest, closed] = read_to_close(c.fd(), 10s);
  EXPECT_TRUE(closed) << "the connection waited for bytes that no longer exist";
  got += rest;
  const size_t body = got.size() - (got.find("\r\n\r\n") + 4);
  EXPECT_LT(body, size);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's shadow of the memory touched counts in the resident size as well.
constexpr size_t kResidentScale = 4;
#else
constexpr size_t kResidentScale = 1;
#endif

// A paused renderer stops reading for as long as the pause lasts: its connection stays
// past the write deadline, the body goes on where it stopped, and stalled readers hold
// no buffers of their own.
// Stalled readers of a cached file (sendfile) and of one evicted from the page cache
// (read on the pool): each holds at most one small piece.
TEST(FileBody, StalledReadersKeepTheirConnectionAndHoldLittle) {
  for (const bool evicted : {false, true}) {
    SCOPED_TRACE(evicted ? "evicted" : "cached");
    RoutesFixtureOptions o;
    o.connection.write_timeout = 300ms;
    RoutesFixture f(o);
    const size_t size = 24 * 1024 * 1024;
    Files files = make_files(f, size);
    const std::string path = files.dir + "/big.mkv";
    // Warm the page cache and the server.
    ASSERT_EQ(f.request("GET", "/media" + encode_path(path)).status, 200);
    if (evicted) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ::fdatasync(fd);
      ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
      ::close(fd);
    }
    const size_t before = resident_kib();
    std::vector<std::unique_ptr<RawConnection>> readers;
    for (int i = 0; i < 48; ++i) {
      readers.push_back(std::make_unique<RawConnection>(f.port, 8192));
      ASSERT_TRUE(readers.back()->send(get_request(f, path)));
    }
    std::this_thread::sleep_for(1200ms);  // four write deadlines
    const size_t grown = resident_kib() - std::min(before, resident_kib());
    // 48 readers of one 256 KiB piece each would already be 12 MiB.
    EXPECT_LT(grown, kResidentScale * 8u * 1024) << "KiB grown while " << readers.size() << " readers stalled";
    auto [all, closed] = read_to_close(readers.front()->fd(), 100ms);
    // Until the whole body is in: the head's bytes count on top of it.
    const auto body_bytes = [&all] {
      const auto head = all.find("\r\n\r\n");
      return head == std::string::npos ? size_t{0} : all.size() - (head + 4);
    };
    for (int i = 0; i < 200 && body_bytes() < size; ++i) {
      auto [more, gone] = read_to_close(readers.front()->fd(), 100ms);
      all += more;
      if (gone) break;
    }
    ASSERT_NE(all.find("\r\n\r\n"), std::string::npos);
    const std::string body = all.substr(all.find("\r\n\r\n") + 4);
    EXPECT_TRUE(body == files.bytes) << "the stalled reader got " << body.size() << " bytes";
  }
}

// Data that is not in the page cache is read on the pool: the bytes are right and the
// I/O threads keep answering meanwhile.
TEST(FileBody, EvictedDataIsServedWhileOtherRequestsAreAnswered) {
  RoutesFixture f;
  const size_t size = 12 * 1024 * 1024;
  Files files = make_files(f, size);
  const std::string path = files.dir + "/big.mkv";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
    std::atomic<bool> done{false};
    Clock::duration worst{};
    std::thread other([&] {
      while (!done) {
        const auto t = Clock::now();
        HttpReply r = f.request("GET", "/");
        worst = std::max(worst, Clock::now() - t);
        EXPECT_EQ(r.status, 200);
        std::this_thread::sleep_for(5ms);
      }
    });
    HttpReply r = f.request("GET", "/media" + encode_path(path));
    done = true;
    other.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == files.bytes) << r.body.size() << " bytes differ";
    // Generous for a loaded machine; an I/O thread waiting on storage shows as seconds.
    EXPECT_LT(worst, 1s);
  }
}

// A file that is not on a local file system is read in its place's queue of the file
// pool: its bytes, or at once an empty piece while that queue is full (the connection
// then ends the body) instead of a wait behind a share that hangs.
TEST(FileBody, RemotePiecesAreReadInTheirPlacesQueue) {
  const std::string dir = make_temp_dir("remote");
  const std::string bytes = pattern(200 * 1024);
  write_file(dir + "/film.mkv", bytes);
  const std::string share = dir + "/share";
  const int fd = ::open((dir + "/film.mkv").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto remote = http::own_remote_fd(fd, share);
  ASSERT_NE(http::remote_place_of(remote), nullptr);
  EXPECT_EQ(*http::remote_place_of(remote), share);
  EXPECT_EQ(http::remote_place_of(http::own_fd(-1)), nullptr);

  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  auto piece = [&](uint64_t offset, size_t length) {
    return boost::asio::co_spawn(ioc, http::read_file_piece(remote, offset, length, {}), boost::asio::use_future)
        .get();
  };
  EXPECT_TRUE(piece(1000, http::kUncachedPiece) == bytes.substr(1000, http::kUncachedPiece));

  // The read counts until its thread is done with it, a moment after its answer.
  ASSERT_TRUE(wait_until([&] { return file_reads_of(share) == 0; }, 10s));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (size_t i = 0; i < kFileReadsPerPlace; ++i) ASSERT_TRUE(queue_file_read(share, [gate] { gate.wait(); }));
  const auto t = Clock::now();
  EXPECT_EQ(piece(0, http::kUncachedPiece), "");
  EXPECT_LT(Clock::now() - t, 5s);
  release.set_value();
  EXPECT_TRUE(wait_until([&] { return file_reads_of(share) == 0; }, 10s));
  EXPECT_TRUE(piece(bytes.size() - 10, 100) == bytes.substr(bytes.size() - 10)) << "the piece ends with the file";
  work.reset();
  io.join();
}

// This process's children whose program is `comm` (/proc/<pid>/comm, as the kernel
// shortens it), whichever of its threads started them.
int children_running(const std::string& comm) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream children(read_file(task.path().string() + "/children"));
    for (std::string pid; children >> pid;)
      if (read_file("/proc/" + pid + "/comm") == comm + "\n") ++count;
  }
  return count;
}

// Playability requests whose probe hangs must not hold up the catalog or file bodies,
// nor, from one peer, the probes of another.
TEST(FileBody, HungProbesDoNotHoldUpCatalogAndFiles) {
  const std::string bin = make_temp_dir("bin");
  const std::string probe = bin + "/ffprobe";
  write_file(probe, "#!/bin/sh\nexec sleep 8\n");
  fs::permissions(probe, fs::perms::owner_all);
  RoutesFixtureOptions o;
  o.tools.ffprobe = [probe] { return probe; };
  RoutesFixture f(o);
  Files files = make_files(f, 4 * 1024 * 1024);
  f.exec("INSERT INTO movie (id, title, relative_path, place_id, added_at) VALUES (9, 'Hung', '/big.mkv', " +
         std::to_string(files.place) + ", 100)");
  const std::string id = "9";
  std::vector<std::thread> probes;
  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {{"catalog", "/api/movies"}, {"file", "/media" + encode_path(files.dir + "/big.mkv")}};
  for (const Case& c : cases) ASSERT_EQ(f.request("GET", c.target, {{"Range", "bytes=0-65535"}}).status / 100, 2);
  // More probes than the probe pool has threads; measured once they all started or queued.
  // Their own answers may come after the client's time-out: not looked at.
  const std::string probe_request = raw_request(
      "GET", "/api/playability/" + id,
      {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + f.state.capabilities.control_capability}});
  for (int i = 0; i < 16; ++i) probes.emplace_back([&] { (void)http_exchange(f.port, probe_request); });
  // One peer takes half of the probe pool's eight threads, each waiting on a hung probe
  // (its other probes queue for its own places)...
  EXPECT_TRUE(wait_until([] { return children_running("sleep") >= 4; }, 20s, 50ms))
      << children_running("sleep") << " hung probes running";
  // ... and another peer's probe still finds a thread.
  RawConnection other(f.port, 0, "127.0.0.2");
  ASSERT_TRUE(other.send(probe_request));
  EXPECT_TRUE(wait_until([] { return children_running("sleep") >= 5; }, 20s, 50ms))
      << children_running("sleep") << " hung probes running";
  EXPECT_LE(children_running("sleep"), 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = Clock::now();
    HttpReply r = f.request("GET", c.target, {{"Range", "bytes=0-65535"}});
    EXPECT_EQ(r.status / 100, 2);
    // Queued behind the probes it would wait six seconds or more; the margin is for the
    // probes' own process starts on two loaded cores.
    EXPECT_LT(Clock::now() - t, 3s);
  }
  for (auto& t : probes) t.join();
}

}  // namespace
}  // namespace vm::test
