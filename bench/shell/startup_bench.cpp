// Start-up of the program: time from exec to the window's first paint after its page has
// loaded, and the resident memory once started (the program, and with its web processes).
// A warm start is measured: every run uses the same home, so the first start (which makes
// the catalog, the caches and the engine's stores) is printed on its own. Beside each run,
// in the same session and alternating which goes first, a bare WebKitGTK window
// (bare_webview, built with this) is timed the same way: the ratio is what the program
// adds to the engine's own start, whatever the machine's load.
// Run inside a display and session bus, as root (below):
//   scripts/xvfb-run-dbus build-bench/bench/shell/shell_startup_bench build-bench/velmarin [runs]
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
#include <optional>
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

std::string fixed(double v) { return vm::to_fixed(v, 1); }

struct Start {
  double paint_ms = 0, rss_mb = 0, tree_mb = 0;
};

// One start of `exe` with `home` as its user's home; nothing when it did not paint within
// a minute. The home is kept for the next start.
std::optional<Start> start_once(const std::string& exe, const std::string& home) {
  std::filesystem::create_directories(home);
  const std::string trace = home + "/first-paint";
  std::filesystem::remove(trace);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("VELMARIN_STARTUP_TRACE", trace.c_str(), 1);
  std::vector<char> exe_arg(exe.begin(), exe.end());
  exe_arg.push_back('\0');
  char* child_argv[] = {exe_arg.data(), nullptr};
  pid_t pid = 0;
  const int64_t start = now_us();
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, child_argv, environ) != 0) {
    std::perror("spawn");
    return std::nullopt;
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
  Start s;
  s.rss_mb = static_cast<double>(status_kb(pid, "VmRSS")) / 1024.0;
  int64_t tree = 0;
  for (pid_t p : process_tree(pid)) tree += status_kb(p, "VmRSS");
  s.tree_mb = static_cast<double>(tree) / 1024.0;
  kill(pid, SIGTERM);
  int st = 0;
  for (int k = 0; k < 50 && waitpid(pid, &st, WNOHANG) == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  if (!painted) {
    std::fprintf(stderr, "%s: no first paint within 60 s\n", exe.c_str());
    return std::nullopt;
  }
  s.paint_ms = static_cast<double>(painted - start) / 1000.0;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::getenv("DISPLAY")) {
    std::fprintf(stderr, "usage: scripts/xvfb-run-dbus %s path/to/velmarin [runs]\n", argv[0]);
    return 2;
  }
  if (!isolate_network()) {
    std::fprintf(stderr, "the benchmark needs a network namespace of its own (run it as root)\n");
    return 2;
  }
  const std::string app = argv[1];
  const std::string bare = VELMARIN_BARE_WEBVIEW;
  const int runs = argc > 2 ? static_cast<int>(vm::parse_i64(argv[2]).value_or(5)) : 5;
  const std::string base = std::filesystem::temp_directory_path().string() + "/velmarin-bench-" + std::to_string(getpid());
  const std::string app_home = base + "/app", bare_home = base + "/bare";
  std::filesystem::remove_all(base);

  // First starts: the homes and the engine's stores are made here.
  auto first_app = start_once(app, app_home);
  auto first_bare = start_once(bare, bare_home);
  if (!first_app || !first_bare) return 1;
  std::printf("first start (fresh home): program %s ms, bare window %s ms\n", fixed(first_app->paint_ms).c_str(),
              fixed(first_bare->paint_ms).c_str());

  std::vector<double> paint_ms, bare_ms, rss_mb, tree_mb, bare_tree_mb;
  for (int i = 0; i < runs; ++i) {
    std::optional<Start> a, b;
    // Each side goes first every other run: neither always finds the other's pages cached.
    if (i % 2 == 0) {
      a = start_once(app, app_home);
      b = start_once(bare, bare_home);
    } else {
      b = start_once(bare, bare_home);
      a = start_once(app, app_home);
    }
    if (!a || !b) return 1;
    paint_ms.push_back(a->paint_ms);
    bare_ms.push_back(b->paint_ms);
    rss_mb.push_back(a->rss_mb);
    tree_mb.push_back(a->tree_mb);
    bare_tree_mb.push_back(b->tree_mb);
    std::printf("run %d: first paint %s ms (bare window %s ms, ratio %s), RSS %s MiB (with web processes %s MiB; "
                "bare window %s MiB)\n",
                i, fixed(a->paint_ms).c_str(), fixed(b->paint_ms).c_str(), vm::to_fixed(a->paint_ms / b->paint_ms, 2).c_str(),
                fixed(a->rss_mb).c_str(), fixed(a->tree_mb).c_str(), fixed(b->tree_mb).c_str());
  }
  std::filesystem::remove_all(base);
  const double ours = median(paint_ms), ref = median(bare_ms);
  std::printf("median of %d warm starts: exec to first paint %s ms, bare WebKitGTK window %s ms, ratio %s; "
              "RSS after start %s MiB; with web processes %s MiB (bare window %s MiB)\n",
              runs, fixed(ours).c_str(), fixed(ref).c_str(), vm::to_fixed(ours / ref, 2).c_str(),
              fixed(median(rss_mb)).c_str(), fixed(median(tree_mb)).c_str(), fixed(median(bare_tree_mb)).c_str());
  return 0;
}
