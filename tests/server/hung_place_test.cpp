// A place on a share that stops answering (a NAS on Wi-Fi, a hard NFS mount): its file
// reads wait in a bounded queue of their own, past which they are answered "busy", and
// the catalog routes and local files keep answering. The share is a FUSE mount that never
// answers: the kernel holds every call until the file system's first reply, which never
// comes, and closing its device aborts them all.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "global_state/file_pool.h"
#include "server/routes_fixture.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Moves this thread, and the threads it starts from now on, into a mount namespace of
// their own, so that nothing else on the machine walks into the mount. Why not, or none.
std::optional<std::string> enter_private_mounts() {
  if (::geteuid() != 0) return "mounting a FUSE file system needs root";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("no private mount namespace: ") + std::strerror(errno);
  return std::nullopt;
}

class HungMount {
 public:
  explicit HungMount(std::string dir) : dir_(std::move(dir)) {
    fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse_ < 0) {
      why_ = std::string("/dev/fuse: ") + std::strerror(errno);
      return;
    }
    const std::string opts = "fd=" + std::to_string(fuse_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("hung", dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      why_ = std::string("mount fuse: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~HungMount() { abort(); }
  // Every call waiting on the mount fails from now on.
  void abort() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    mounted_ = false;
    if (fuse_ >= 0) ::close(fuse_);
    fuse_ = -1;
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  std::string why_;
  int fuse_ = -1;
  bool mounted_ = false;
};

std::string bearer(RoutesFixture& f) { return "Authorization: Bearer " + f.state.capabilities.control_capability; }

TEST(HungPlace, CatalogAndLocalFilesAnswerWhileReadsOfAHungShareWait) {
  // Before any thread starts: the server's and the pools' threads must see the mount.
  if (auto why = enter_private_mounts()) GTEST_SKIP() << *why;
  const std::string local = fs::canonical(make_temp_dir("local")).string();
  const std::string nas = fs::canonical(make_temp_dir("nas")).string();
  write_file(local + "/a.mkv", "local film");
  RoutesFixture f;
  // Declared after the server: aborted before it stops, whatever fails on the way.
  HungMount mount(nas);
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  const int64_t local_place = f.add_place(local);
  const int64_t nas_place = f.add_place(nas);
  f.exec("INSERT INTO movie (id, title, relative_path, place_id) VALUES (1, 'Local', '/a.mkv', " +
         std::to_string(local_place) + "), (2, 'Away', '/film.mkv', " + std::to_string(nas_place) + ")");

  // A player retrying: more waiting reads of the share's film than the catalog pool has
  // threads (2 x cores, at least 16) and than its queue holds, from a few peers.
  const int waiting = static_cast<int>(
      std::max<size_t>(2 * std::max(8u, std::thread::hardware_concurrency()) + 1, kFileReadsPerPlace + 8));
  const std::string film = "GET /media" + encode_path(nas + "/film.mkv") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           bearer(f) + "\r\nRange: bytes=0-\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> readers;
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int i = 0; i < waiting; ++i) {
    readers.push_back(std::make_unique<RawConnection>(f.port, 0, sources[i % 4]));
    ASSERT_TRUE(readers.back()->send(film));
  }
  // The first of them waits for the share's folder to answer, once; the queue then fills.
  EXPECT_TRUE(wait_until([&] { return file_reads_of(nas) == kFileReadsPerPlace; }, 30s))
      << file_reads_of(nas) << " reads of the share waiting";

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::optional<std::string> body;
    int status;
  };
  const Case cases[] = {
      {"progress of a local title", "POST", "/api/progress", R"({"movieId":1,"positionSecs":42.5})", 204},
      {"detail of a local title", "GET", "/api/movie/1", std::nullopt, 200},
      {"the local film", "GET", "/media" + encode_path(local + "/a.mkv"), std::nullopt, 200},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const auto t = Clock::now();
      std::vector<std::pair<std::string, std::string>> headers;
      if (c.body) headers.push_back({"Content-Type", "application/json"});
      HttpReply r = f.request(c.method, c.target, headers, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_LT(Clock::now() - t, 1s);
    }
    // Past the root cache's life: a rebuild must not wait on the share again.
    if (round == 0) std::this_thread::sleep_for(kMediaRootTtl);
  }
  EXPECT_EQ(f.query_text("SELECT position_secs FROM progress WHERE movie_id = 1"), "42.5");
  EXPECT_LE(file_reads_of(nas), kFileReadsPerPlace);

  // The reads past the queue's bound were answered at once.
  int busy = 0;
  for (auto& r : readers) {
    std::string got;
    if (r->read_available(got, 50ms) && got.starts_with("HTTP/1.1 503") && got.find("busy") != std::string::npos)
      ++busy;
  }
  EXPECT_GE(busy, waiting - static_cast<int>(kFileReadsPerPlace));

  // Once the share fails instead of hanging, every waiting read answers and frees its thread.
  mount.abort();
  EXPECT_TRUE(wait_until([&] { return file_reads_of(nas) == 0; }, 20s)) << file_reads_of(nas) << " still waiting";
}

}  // namespace
}  // namespace vm::test
