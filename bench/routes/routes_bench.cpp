// File and library route figures against velmarin-testd:
//   1. /media throughput on a 2 GiB sparse file with 1, 4 and 16 concurrent range
//      readers (16 MiB ranges at random offsets, keep-alive), next to nginx serving the
//      same file from another loopback port in the same run (ratio); both sides get the
//      readers alone. The p99 latency of /api/movies?limit=1 is measured in a run of its
//      own while the same readers read from the daemon: a probe beside the readers costs
//      the daemon (and this client) work that nginx is never given.
//   2. /api/movies of 100,000 movies (a chunked answer): answer time and the daemon's
//      peak resident memory.
// The file is read once before either side runs, so neither pays for filling the page
// cache, and each row's sides alternate in short pairs (the ratio is the pairs' median).
// Usage: routes_bench [--seconds N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/catalog.h"
#include "../support/loopback.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "library/catalog.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFileSize = 2ull << 30;
constexpr uint64_t kRangeSize = 16ull << 20;
constexpr int kLibraryMovies = 100'000;
constexpr int kRounds = 4;  // pairs of runs per row

std::string read_text(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

int connect_loopback(uint16_t port) { return vm::bench::connect_loopback(port, true); }

// One keep-alive connection that sends a request and reads the answer, dropping the
// body, whether it comes with a length or in chunks. Returns the body length, or -1 on
// failure.
class Client {
 public:
  explicit Client(uint16_t port) : port_(port), scratch_(1 << 20) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  int64_t exchange(const std::string& request, int* status = nullptr) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = connect_loopback(port_);
      if (fd_ < 0) return -1;
      int64_t n = try_exchange(request, status);
      if (n >= 0) return n;
      ::close(fd_);
      fd_ = -1;
      buf_.clear();
      pos_ = 0;
    }
    return -1;
  }

 private:
  int64_t try_exchange(const std::string& request, int* status) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
    size_t end;
    while ((end = buf_.find("\r\n\r\n", pos_)) == std::string::npos)
      if (!fill()) return -1;
    const std::string lower = vm::ascii_lower(buf_.substr(pos_, end - pos_));
    pos_ = end + 4;
    if (status) *status = lower.size() > 12 ? std::atoi(lower.substr(9, 3).c_str()) : 0;
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) return read_chunked();
    auto cl = lower.find("\r\ncontent-length: ");
    if (cl == std::string::npos) return -1;
    cl += 18;
    auto len = vm::parse_u64(lower.substr(cl, lower.find('\r', cl) - cl));
    if (!len || !discard(*len)) return -1;
    return static_cast<int64_t>(*len);
  }

  int64_t read_chunked() {
    int64_t total = 0;
    for (;;) {
      const std::string line = take_line();
      if (line == "\n") return -1;  // the connection ended
      auto size = parse_hex(line.substr(0, line.find(';')));
      if (!size) return -1;
      if (*size == 0) {
        // Trailers, up to an empty line.
        for (;;) {
          const std::string t = take_line();
          if (t == "\n") return -1;
          if (t.empty()) return total;
        }
      }
      if (!discard(*size) || !take_line().empty()) return -1;
      total += static_cast<int64_t>(*size);
    }
  }

  static std::optional<uint64_t> parse_hex(const std::string& s) {
    if (s.empty() || s.size() > 15) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint64_t>(d);
    }
    return v;
  }

  // The next line without its CRLF; "\n" when the connection ends first.
  std::string take_line() {
    size_t eol;
    while ((eol = buf_.find("\r\n", pos_)) == std::string::npos)
      if (!fill()) return "\n";
    std::string line = buf_.substr(pos_, eol - pos_);
    pos_ = eol + 2;
    return line;
  }

  // Drops `n` body bytes: those already read, then straight from the socket.
  bool discard(uint64_t n) {
    const uint64_t have = std::min<uint64_t>(n, buf_.size() - pos_);
    pos_ += have;
    n -= have;
    while (n > 0) {
      ssize_t got = ::recv(fd_, scratch_.data(), std::min<uint64_t>(n, scratch_.size()), 0);
      if (got <= 0) return false;
      n -= static_cast<uint64_t>(got);
    }
    return true;
  }

  bool fill() {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > (1u << 20)) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    ssize_t n = ::recv(fd_, scratch_.data(), scratch_.size(), 0);
    if (n <= 0) return false;
    buf_.append(scratch_.data(), static_cast<size_t>(n));
    return true;
  }

  uint16_t port_;
  int fd_ = -1;
  std::vector<char> scratch_;
  std::string buf_;  // read and not yet used from `pos_` on
  size_t pos_ = 0;
};

std::optional<nlohmann::json> start_testd(const std::string& exe, const std::vector<std::string>& args,
                                          const std::string& log, vm::ChildProcess& child) {
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto c = vm::ChildProcess::spawn(argv, {log, {}});
  if (!c) {
    std::fprintf(stderr, "spawn testd: %s\n", c.error().chain().c_str());
    return std::nullopt;
  }
  child = std::move(*c);
  const auto end = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < end) {
    std::string out = read_text(log);
    if (auto nl = out.find('\n'); nl != std::string::npos) return nlohmann::json::parse(out.substr(0, nl));
    if (child.try_wait()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "testd gave no line: %s\n", read_text(log).c_str());
  return std::nullopt;
}

// SIGTERM first: the daemon and nginx's master end what they started (a SIGKILL of
// nginx's master alone would leave its workers running and listening).
void stop(vm::ChildProcess& child) { child.stop_and_wait(std::chrono::seconds(5)); }

// Reads the whole file once, so that whichever side runs first finds it in the page cache.
bool read_through(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(4 << 20);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
  }
  ::close(fd);
  return n == 0;
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Readers for `seconds`; answers MB/s (10^6 bytes), or -1 when a request failed.
double throughput(uint16_t port, const std::string& target, const std::string& extra_headers, int readers,
                  double seconds) {
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&, i] {
      Client c(port);
      std::mt19937_64 rng(static_cast<uint64_t>(i) * 7919 + 1);
      while (Clock::now() < end) {
        const uint64_t first = rng() % (kFileSize - kRangeSize);
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                                "Range: bytes=" + vm::to_text_u(first) + "-" +
                                vm::to_text_u(first + kRangeSize - 1) + "\r\n\r\n";
        int status = 0;
        const int64_t n = c.exchange(req, &status);
        if (n != static_cast<int64_t>(kRangeSize) || status != 206) {
          std::fprintf(stderr, "port %u: status %d, %lld bytes\n", static_cast<unsigned>(port), status,
                       static_cast<long long>(n));
          failed = true;
          return;
        }
        bytes += static_cast<uint64_t>(n);
      }
    });
  }
  const auto start = Clock::now();
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) return -1;
  return static_cast<double>(bytes.load()) / secs / 1e6;
}

struct Latency {
  double p50_ms = 0, p99_ms = 0;
  size_t count = 0;
};

Latency latency_while(uint16_t port, const std::string& bearer, const std::function<void()>& load) {
  std::atomic<bool> done{false};
  std::vector<double> ms;
  std::thread probe([&] {
    Client c(port);
    const std::string req =
        "GET /api/movies?limit=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + bearer + "\r\n\r\n";
    while (!done) {
      const auto t0 = Clock::now();
      if (c.exchange(req) < 0) break;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  load();
  done = true;
  probe.join();
  Latency l;
  l.count = ms.size();
  if (ms.empty()) return l;
  std::sort(ms.begin(), ms.end());
  l.p50_ms = ms[ms.size() / 2];
  l.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return l;
}

// The CPUs this process may use, split in two halves: the servers run on the first (a
// child takes its spawner's mask), this client on the second. Left alone, one reader's
// figure follows where the scheduler happens to put the reader and the server thread
// (the same core, a sibling, another one), which differs from run to run and from
// nginx's worker to the daemon's thread.
struct CpuHalves {
  cpu_set_t servers, client;
  std::string text;  // the split, for the report
  bool split = false;
};

CpuHalves split_cpus() {
  CpuHalves h;
  cpu_set_t all;
  CPU_ZERO(&all);
  CPU_ZERO(&h.servers);
  CPU_ZERO(&h.client);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return h;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  if (cpus.size() < 2) return h;
  std::string servers, client;
  for (size_t i = 0; i < cpus.size(); ++i) {
    const bool first_half = i < cpus.size() / 2;
    CPU_SET(cpus[i], first_half ? &h.servers : &h.client);
    std::string& list = first_half ? servers : client;
    list += (list.empty() ? "" : ",") + std::to_string(cpus[i]);
  }
  h.text = "servers on CPUs " + servers + ", client on " + client;
  h.split = true;
  return h;
}

void pin_to(const CpuHalves& h, const cpu_set_t& set) {
  if (h.split) ::sched_setaffinity(0, sizeof set, &set);
}

uint64_t peak_rss_kib(pid_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  auto p = status.find("VmHWM:");
  if (p == std::string::npos) return 0;
  size_t i = p + 6;
  while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
  size_t j = i;
  while (j < status.size() && status[j] >= '0' && status[j] <= '9') ++j;
  return vm::parse_u64(status.substr(i, j - i)).value_or(0);
}

std::string fixed(double v, int d = 1) { return vm::to_fixed(v, d); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool fill_catalog(const std::string& data_dir, const std::string& place) {
  fs::create_directories(data_dir);
  auto conn = vm::open_catalog(data_dir + "/library.db");
  if (!conn) return false;
  auto pid = vm::add_place(*conn, place, std::nullopt);
  return pid && vm::bench::fill_movies(*conn, *pid, kLibraryMovies);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 4;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") seconds = vm::parse_f64(argv[i + 1]).value_or(4);
  std::signal(SIGPIPE, SIG_IGN);
  const std::string testd = VELMARIN_TESTD;
  char tmpl[] = "/tmp/routes-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  // nginx workers run as another user when started by root.
  fs::permissions(root, fs::perms(0755), fs::perm_options::replace);
  const std::string films = root + "/films";
  fs::create_directories(films);
  const std::string big = films + "/big.mkv";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) return 1;
    ::close(fd);
  }

  const CpuHalves cpus = split_cpus();
  pin_to(cpus, cpus.servers);
  // velmarin-testd over the place with the big file.
  vm::ChildProcess ours;
  auto line = start_testd(testd, {"--data-dir", root + "/data", "--place", films, "--refresh"}, root + "/testd.log",
                          ours);
  if (!line) return 1;
  const uint16_t port = (*line)["port"];
  const std::string bearer = (*line)["control"];

  // nginx serving the same folder from another loopback port, its four workers as many
  // as the daemon's I/O threads on eight hardware threads or more (io_threads_for). With
  // `reuseport` the kernel spreads the connections
  // over the workers, as the daemon spreads them over its threads; without it the
  // first worker awake takes them, often several at once.
  const uint16_t nginx_port = free_port();
  fs::create_directories(root + "/nginx");
  const std::string conf = root + "/nginx/nginx.conf";
  {
    FILE* f = std::fopen(conf.c_str(), "w");
    std::fprintf(f,
                 "daemon off;\nworker_processes 4;\npid %s/nginx/nginx.pid;\nerror_log %s/nginx/error.log;\n"
                 "events { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile on;\n"
                 "  client_body_temp_path %s/nginx; proxy_temp_path %s/nginx; fastcgi_temp_path %s/nginx;\n"
                 "  uwsgi_temp_path %s/nginx; scgi_temp_path %s/nginx;\n"
                 "  keepalive_requests 100000;\n"
                 "  server { listen 127.0.0.1:%u reuseport; root %s; }\n}\n",
                 root.c_str(), root.c_str(), root.c_str(), root.c_str(), root.c_str(), root.c_str(), root.c_str(),
                 nginx_port, root.c_str());
    std::fclose(f);
  }
  auto nginx_exe = vm::find_executable("nginx");
  if (!nginx_exe) nginx_exe = "/usr/sbin/nginx";
  auto spawned = vm::ChildProcess::spawn({*nginx_exe, "-e", root + "/nginx/error.log", "-p", root + "/nginx", "-c",
                                          conf},
                                         {root + "/nginx/out.log", {}});
  if (!spawned) {
    std::fprintf(stderr, "nginx: %s\n", spawned.error().chain().c_str());
    stop(ours);
    return 1;
  }
  // Stopped through its own shutdown on every way out of this block.
  struct NginxGuard {
    vm::ChildProcess child;
    ~NginxGuard() { stop(child); }
  } nginx{std::move(*spawned)};
  pin_to(cpus, cpus.client);
  for (int i = 0; i < 200; ++i) {
    int fd = connect_loopback(nginx_port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!read_through(big)) {
    std::fprintf(stderr, "could not read %s\n", big.c_str());
    stop(ours);
    return 1;
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("routes bench: 2 GiB sparse file (read once before), %s MiB ranges; per row %d pairs of %s s runs, "
              "each side first in every other pair: medians of each side and of the pairs' ratios; then a %s s run "
              "of the daemon with the latency probe beside its readers\n",
              vm::to_text(kRangeSize >> 20).c_str(), kRounds, fixed(seconds / 2).c_str(), fixed(seconds).c_str());
  std::printf("%s\n", cpus.split ? cpus.text.c_str() : "one CPU: servers and client share it");
  auto idle = latency_while(port, bearer, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
  std::printf("/api/movies?limit=1 idle: p50 %s ms, p99 %s ms (%zu requests)\n", fixed(idle.p50_ms, 2).c_str(),
              fixed(idle.p99_ms, 2).c_str(), idle.count);
  std::printf("%-8s %14s %14s %7s %16s %18s\n", "readers", "/media MB/s", "nginx MB/s", "ratio", "p99 limit=1 ms",
              "MB/s beside probe");
  bool failed = false;
  for (int readers : {1, 4, 16}) {
    const std::string media = "/media" + big, access = "Authorization: Bearer " + bearer + "\r\n";
    // Short runs in pairs, each side first in every other pair, and the median of the
    // pairs' ratios: on a shared machine one side's figure moves by a fifth from run to
    // run, and a pair's two runs see the same load.
    std::vector<double> mine_runs, ref_runs, ratios;
    for (int round = 0; round < kRounds; ++round) {
      double a = 0, b = 0;
      if (round % 2 == 0) {
        a = throughput(port, media, access, readers, seconds / 2);
        b = throughput(nginx_port, "/films/big.mkv", "", readers, seconds / 2);
      } else {
        b = throughput(nginx_port, "/films/big.mkv", "", readers, seconds / 2);
        a = throughput(port, media, access, readers, seconds / 2);
      }
      mine_runs.push_back(a);
      ref_runs.push_back(b);
      if (a > 0 && b > 0) ratios.push_back(a / b);
    }
    const double mine = std::ranges::min(mine_runs) > 0 ? median(mine_runs) : -1;
    const double ref = std::ranges::min(ref_runs) > 0 ? median(ref_runs) : -1;
    const double ratio = ratios.size() == mine_runs.size() ? median(ratios) : -1;
    double loaded = 0;
    const double p99 = latency_while(port, bearer, [&] {
                         loaded = throughput(port, media, access, readers, seconds);
                       }).p99_ms;
    failed = failed || ratio <= 0 || loaded <= 0;
    std::printf("%-8d %14s %14s %7s %16s %18s\n", readers, mine > 0 ? fixed(mine).c_str() : "failed",
                ref > 0 ? fixed(ref).c_str() : "failed", ratio > 0 ? fixed(ratio, 2).c_str() : "-",
                fixed(p99, 2).c_str(), loaded > 0 ? fixed(loaded).c_str() : "failed");
    std::fflush(stdout);
  }
  stop(ours);
  stop(nginx.child);

  // The whole list of a large library.
  const std::string big_data = root + "/data100k";
  if (!fill_catalog(big_data, films)) {
    std::fprintf(stderr, "could not fill the catalog\n");
    return 1;
  }
  vm::ChildProcess lib;
  pin_to(cpus, cpus.servers);
  auto line2 = start_testd(testd, {"--data-dir", big_data}, root + "/testd2.log", lib);
  pin_to(cpus, cpus.client);
  if (!line2) return 1;
  const uint16_t port2 = (*line2)["port"];
  const std::string bearer2 = (*line2)["control"];
  const uint64_t rss_before = peak_rss_kib(lib.pid());
  Client c(port2);
  const std::string req = "GET /api/movies HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + bearer2 + "\r\n\r\n";
  std::vector<double> ms;
  int64_t body = 0;
  uint64_t rss_first = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    int status = 0;
    body = c.exchange(req, &status);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (body < 0 || status != 200) {
      std::fprintf(stderr, "/api/movies failed: status %d, %lld bytes\n", status, static_cast<long long>(body));
      stop(lib);
      return 1;
    }
    if (i == 0) rss_first = peak_rss_kib(lib.pid());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("/api/movies of %d movies: %s MB body, median %s ms (min %s, max %s), peak RSS %s MiB after one answer, %s MiB after five (%s MiB before)\n",
              kLibraryMovies, fixed(static_cast<double>(body) / 1e6).c_str(), fixed(ms[2]).c_str(),
              fixed(ms.front()).c_str(), fixed(ms.back()).c_str(), fixed(rss_first / 1024.0).c_str(),
              fixed(peak_rss_kib(lib.pid()) / 1024.0).c_str(),
              fixed(rss_before / 1024.0).c_str());
  stop(lib);
  fs::remove_all(root);
  return failed ? 1 : 0;
}
