// Start-up of the program: time from exec to the window's first paint after its page has
// loaded, and the resident memory once started (the program, and with its web processes).
// Run inside a display and session bus, as root (below):
//   xvfb-run -a dbus-run-session -- build/bench/shell/shell_startup_bench build/velmarin [runs]
// The program looks for updates when it starts; the benchmark and the programs it starts
// run in a network namespace of their own with only loopback, so that no run reaches the
// update host (the display and the bus are reached through socket files).
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"

extern char** environ;

namespace {

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// "VmRSS:   123 kB" -> 123
int64_t status_kb(pid_t pid, const char* key) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find(key);
  if (at == std::string::npos) return 0;
  size_t p = at + std::string(key).size();
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == ':')) ++p;
  size_t e = p;
  while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
  return vm::parse_i64(std::string_view(s).substr(p, e - p)).value_or(0);
}

// The program and every process below it (the web and network processes).
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    std::string kids = slurp("/proc/" + std::to_string(out[i]) + "/task/" + std::to_string(out[i]) + "/children");
    std::istringstream in(kids);
    for (std::string tok; in >> tok;)
      if (auto v = vm::parse_i64(tok)) out.push_back(static_cast<pid_t>(*v));
  }
  return out;
}

// Moves this process into a new network namespace and brings its loopback up.
bool isolate_network() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  if (!up) std::perror("bring up loopback");
  return up;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::getenv("DISPLAY")) {
    std::fprintf(stderr, "usage: xvfb-run -a dbus-run-session -- %s path/to/velmarin [runs]\n", argv[0]);
    return 2;
  }
  if (!isolate_network()) {
    std::fprintf(stderr, "the benchmark needs a network namespace of its own (run it as root)\n");
    return 2;
  }
  int runs = argc > 2 ? static_cast<int>(vm::parse_i64(argv[2]).value_or(5)) : 5;
  std::vector<double> paint_ms, rss_mb, tree_mb;
  for (int i = 0; i < runs; ++i) {
    // A fresh user per run: no cache from the previous one.
    std::string home = std::filesystem::temp_directory_path().string() + "/velmarin-bench-" + std::to_string(getpid()) +
                       "-" + std::to_string(i);
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    std::string trace = home + "/first-paint";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("VELMARIN_STARTUP_TRACE", trace.c_str(), 1);
    char* child_argv[] = {argv[1], nullptr};
    pid_t pid = 0;
    int64_t start = now_us();
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, child_argv, environ) != 0) {
      std::perror("spawn");
      return 1;
    }
    int64_t painted = 0;
    while (now_us() - start < 60'000'000) {
      std::string t = slurp(trace);
      if (!t.empty() && t.back() == '\n') {
        painted = vm::parse_i64(std::string_view(t).substr(0, t.size() - 1)).value_or(0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int64_t rss = status_kb(pid, "VmRSS");
    int64_t tree = 0;
    for (pid_t p : process_tree(pid)) tree += status_kb(p, "VmRSS");
    kill(pid, SIGTERM);
    int st = 0;
    for (int k = 0; k < 50 && waitpid(pid, &st, WNOHANG) == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    std::filesystem::remove_all(home);
    if (!painted) {
      std::fprintf(stderr, "run %d: no first paint within 60 s\n", i);
      return 1;
    }
    paint_ms.push_back(static_cast<double>(painted - start) / 1000.0);
    rss_mb.push_back(static_cast<double>(rss) / 1024.0);
    tree_mb.push_back(static_cast<double>(tree) / 1024.0);
    std::printf("run %d: first paint %s ms, RSS %s MiB (with web processes %s MiB)\n", i,
                vm::to_fixed(paint_ms.back(), 1).c_str(), vm::to_fixed(rss_mb.back(), 1).c_str(),
                vm::to_fixed(tree_mb.back(), 1).c_str());
  }
  std::printf("median of %d: exec to first paint %s ms; RSS after start %s MiB; with web processes %s MiB\n", runs,
              vm::to_fixed(median(paint_ms), 1).c_str(), vm::to_fixed(median(rss_mb), 1).c_str(),
              vm::to_fixed(median(tree_mb), 1).c_str());
  return 0;
}
