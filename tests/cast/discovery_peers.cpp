/*
 * Drives cast device discovery inside network namespaces and plays the peers it should find. One
 * entry runs a discovery coroutine in a given namespace and times it. The peers are a scripted
 * HTTP and SSDP responder served by two threads, a gmediarender child process, and an avahi-daemon
 * on a private D-Bus with avahi-publish children. A peer's constructor reports failure through a
 * stored error text, so check that for emptiness before using it. For the process-based peers,
 * readiness is judged by polling a log, a socket path or an HTTP answer.
 */
#include "cast/discovery_peers.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/netns.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::test {

namespace asio = boost::asio;

namespace {

// A file that cannot be opened reads as an empty string, so polling a log before its child has
// created it simply finds no match.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stream closes on return, which flushes the text, so a child started afterwards reads a
// complete file.
void put(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Each check starts a process or reads a log: every 50 ms is often enough.
constexpr std::chrono::milliseconds kPollStep{50};

// Recovers the port the kernel chose for a socket bound to port 0. A result of 0 means the lookup
// failed.
uint16_t bound_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// The port stays 0, so the kernel picks a free one and listeners on the same address don't
// collide. The caller owns the returned descriptor; -1 means no socket is left open.
int tcp_listener(const std::string& ip) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A null hub selects the bare scan, which fills out.scan; otherwise the full discovery runs
// against the hub and fills out.devices. Error and elapsed time are reported either way. The
// options are a copy, so the pointer to the local pool set below never reaches the caller's
// object.
DiscoveryRun run(const std::string& ns, CastHub* hub, DiscoveryOptions options) {
  DiscoveryRun out;
  out.error = run_in_netns(ns, [&] {
    // Threads made here inherit this thread's namespace.
    asio::thread_pool pool(4);
    asio::io_context io;
    options.pool = &pool;
    const auto start = std::chrono::steady_clock::now();
    if (hub) {
      // The future becomes ready only while io.run() is executing the coroutine, so run() has to
      // come before get(), which would otherwise block this thread for good. An exception from the
      // coroutine is rethrown by get().
      auto done = asio::co_spawn(io, discover(*hub, options), asio::use_future);
      io.run();
      out.devices = done.get();
    } else {
      auto done = asio::co_spawn(io, scan_renderers(options), asio::use_future);
      io.run();
      out.scan = done.get();
    }
    // Measured before the join, so work still left in the pool does not count towards the time the
    // tests check.
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    pool.join();
  });
  return out;
}

}  // namespace

DiscoveryRun discover_in(const std::string& ns, CastHub& hub, DiscoveryOptions options) {
  return run(ns, &hub, options);
}

DiscoveryRun scan_in(const std::string& ns, DiscoveryOptions options) { return run(ns, nullptr, options); }

// A socket stays in the namespace it was created in, so only the setup runs inside ns; the serving
// threads start afterwards from the caller's namespace and still reach the peer network.
ScriptedRenderers::ScriptedRenderers(const std::string& ns, std::string ip, std::map<std::string, Page> pages)
    : ip_(std::move(ip)), pages_(std::move(pages)) {
  std::string setup;
  error_ = run_in_netns(ns, [&] {
    http_fd_ = tcp_listener(ip_);
    // Nothing accepts on this listener. The kernel completes the handshake from the backlog, so a
    // client connects and then waits for an answer until its own limit expires.
    hang_fd_ = tcp_listener(ip_);
    ssdp_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Lets several responders in one namespace share UDP port 1900; each that joins the group gets
    // its own copy of a multicast search.
    setsockopt(ssdp_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1900);
    ip_mreqn group{};
    inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    // Joining by interface index ties the membership to vm0 instead of leaving the choice to the
    // routing table.
    group.imr_ifindex = static_cast<int>(if_nametoindex("vm0"));
    if (bind(ssdp_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        setsockopt(ssdp_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
      setup = "ssdp responder socket";
    // Replies leave from our own address: the search came to the group.
    reply_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    inet_pton(AF_INET, ip_.c_str(), &own.sin_addr);
    if (bind(reply_fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) setup = "ssdp reply socket";
  });
  // A failure to run in the namespace takes precedence over a socket failure noted during setup.
  if (error_.empty()) error_ = setup;
  if (error_.empty() && (http_fd_ < 0 || hang_fd_ < 0)) error_ = "listeners";
  // No thread has started at this point; the destructor copes through its joinable checks and
  // still closes whatever was opened.
  if (!error_.empty()) return;
  http_port_ = bound_port(http_fd_);
  hang_port_ = bound_port(hang_fd_);
  http_thread_ = std::thread([this] { serve_http(); });
  ssdp_thread_ = std::thread([this] { serve_ssdp(); });
}

// Threads are joined before the descriptors close, so neither can poll a closed or reused number.
// An idle thread notices stop_ within its 100 ms poll; one in the middle of a request or a reply
// delay finishes that first.
ScriptedRenderers::~ScriptedRenderers() {
  stop_ = true;
  if (http_thread_.joinable()) http_thread_.join();
  if (ssdp_thread_.joinable()) ssdp_thread_.join();
  for (int fd : {http_fd_, hang_fd_, ssdp_fd_, reply_fd_})
    if (fd >= 0) close(fd);
}

std::string ScriptedRenderers::url(const std::string& path) const {
  return "http://" + ip_ + ":" + std::to_string(http_port_) + path;
}
std::string ScriptedRenderers::hang_url(const std::string& path) const {
  return "http://" + ip_ + ":" + std::to_string(hang_port_) + path;
}

// Takes effect for searches received after the call; one already being answered keeps the replies
// and delay it copied.
void ScriptedRenderers::set_replies(std::vector<std::string> replies, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  replies_ = std::move(replies);
  reply_delay_ = delay;
}

int ScriptedRenderers::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

std::vector<std::string> ScriptedRenderers::search_payloads() const {
  std::lock_guard lock(mutex_);
  return payloads_;
}

// Serves one connection at a time, so a slow client delays the next one.
void ScriptedRenderers::serve_http() {
  while (!stop_) {
    pollfd p{http_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int conn = accept4(http_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string request;
    char buf[4096];
    // Bounds how long a silent client can hold the loop. After two seconds the request is answered
    // from whatever has arrived.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd c{conn, POLLIN, 0};
      if (poll(&c, 1, 100) <= 0) continue;
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // "GET /path HTTP/1.1"
    const auto sp1 = request.find(' ');
    // For "GET /tv.xml HTTP/1.1" the spaces are at 3 and 11, so the path is the 7 characters from
    // index 4. Without any space the path is empty.
    const auto sp2 = request.find(' ', sp1 + 1);
    const std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
    Page page{.status = 404, .body = "no such page"};
    {
      std::lock_guard lock(mutex_);
      // Counted before the lookup, so a path with no page is counted as well.
      ++requests_[path];
      if (auto it = pages_.find(path); it != pages_.end()) page = it->second;
    }
    const std::string answer = "HTTP/1.1 " + std::to_string(page.status) +
                               " Scripted\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(page.body.size()) + "\r\n\r\n" + page.body;
    (void)!write(conn, answer.data(), answer.size());
    close(conn);
  }
}

void ScriptedRenderers::serve_ssdp() {
  std::vector<char> buf(65535);
  while (!stop_) {
    pollfd p{ssdp_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(ssdp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string payload(buf.data(), static_cast<size_t>(n));
    // Other traffic to the group, such as NOTIFY announcements, is neither recorded nor answered.
    if (payload.rfind("M-SEARCH", 0) != 0) continue;
    std::vector<std::string> replies;
    std::chrono::milliseconds delay{0};
    {
      // Copies the script under the lock so that the delay and the sends below run without holding
      // it.
      std::lock_guard lock(mutex_);
      payloads_.push_back(payload);
      replies = replies_;
      delay = reply_delay_;
    }
    ++searches_;
    // Sleeps on the receiving thread: searches arriving meanwhile wait in the socket buffer and
    // are answered late, one after another.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    for (const auto& r : replies)
      (void)sendto(reply_fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

Gmediarender::Gmediarender(const std::string& ns, const std::string& friendly_name, const std::string& ip,
                           uint16_t port, const std::string& log_dir)
    : ns_(ns), ip_(ip), port_(port) {
  // The port in the name keeps the logs of two renderers sharing a directory apart.
  log_ = log_dir + "/gmediarender-" + std::to_string(port) + ".log";
  // libupnp retries its bind for as long as the veth's IPv6 link-local address is
  // tentative (seconds); the renderers are reached over IPv4 only.
  // GStreamer scans every plugin into a fresh registry in a fresh HOME (seconds): one
  // registry for all runs of this build.
  setenv("GST_REGISTRY", (binary_dir() + "/gst-registry.bin").c_str(), 0);
  auto v6 = run_process({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.vm0.disable_ipv6=1"});
  if (!v6 || !v6->success()) {
    error_ = "disable IPv6 on vm0: " + (v6 ? v6->output : v6.error().chain());
    return;
  }
  // The sum keeps the UUID's last group at 12 digits: port 49494 gives 10000 + 9494 = 19494, hence
  // 000000019494. Ports that differ in their last four digits get different ids.
  auto child = ChildProcess::spawn(
      {"ip", "netns", "exec", ns, "gmediarender", "-I", "vm0", "-f", friendly_name, "-p", std::to_string(port), "-u",
       "00000000-0000-4000-8000-0000000" + std::to_string(10000 + port % 10000),
       // Sinks on the clock: a file plays in real time, as on a TV.
       "--gstout-audiopipe", "fakesink sync=true", "--gstout-videopipe", "fakesink sync=true", "--logfile=stdout"},
      {.log_path = log_});
  if (!child) error_ = child.error().chain();
  else child_ = std::move(child).value();
}

std::string Gmediarender::location() const {
  return "http://" + ip_ + ":" + std::to_string(port_) + "/description.xml";
}

std::string Gmediarender::log() const { return slurp(log_); }

// Fetches the description from inside the namespace. The body is discarded, so the output is just
// the status code, and curl's one second limit lets a stuck attempt be retried until the overall
// limit.
bool Gmediarender::ready(std::chrono::milliseconds limit) const {
  auto answers = [&] {
    auto r = run_process({"ip", "netns", "exec", ns_, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m",
                          "1", location()},
                         {.timeout = std::chrono::milliseconds(3000)});
    return r && r->output == "200";
  };
  return wait_until(answers, limit, kPollStep);
}

// Order matters: the bus must be listening and its address exported before avahi-daemon starts,
// because the daemon inherits that address from the environment.
AvahiPeer::AvahiPeer(const std::string& ns, const std::string& dir) : dir_(dir) {
  const std::string socket_path = dir + "/system_bus_socket";
  put(dir + "/bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + socket_path + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
  auto bus = ChildProcess::spawn({"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile"},
                                 {.log_path = dir + "/bus.log"});
  if (!bus) {
    error_ = bus.error().chain();
    return;
  }
  bus_ = std::move(bus).value();
  if (!wait_until([&] { return std::filesystem::exists(socket_path); }, std::chrono::seconds(10), kPollStep)) {
    error_ = "private bus did not start: " + slurp(dir + "/bus.log");
    return;
  }
  // Changes the whole process, replacing any earlier value, so later avahi-publish children
  // inherit this bus too.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket_path).c_str(), 1);

  // Left empty and mounted over /etc/avahi/services below, which hides the host's static services
  // from this daemon.
  std::filesystem::create_directories(dir + "/services");
  put(dir + "/avahi.conf", "[server]\nhost-name=vmt" + std::to_string(getpid()) +
                               "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=vm0\nenable-dbus=yes\n"
                               "ratelimit-interval-usec=0\n[wide-area]\nenable-wide-area=no\n"
                               "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
  // A mount namespace of its own, so that its pid file and static services never meet
  // another daemon's.
  const std::string script =
      "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
      "mount --bind \"$1/services\" /etc/avahi/services && "
      "exec avahi-daemon -f \"$1/avahi.conf\" --no-drop-root --no-chroot --no-rlimits --no-proc-title";
  // The second "sh" becomes $0 of the script and dir becomes $1. Private propagation keeps the
  // script's mounts from spreading back to the host.
  auto daemon = ChildProcess::spawn(
      {"ip", "netns", "exec", ns, "unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", dir},
      {.log_path = dir + "/avahi.log"});
  if (!daemon) {
    error_ = daemon.error().chain();
    return;
  }
  daemon_ = std::move(daemon).value();
  auto started = [&] { return slurp(dir + "/avahi.log").find("Server startup complete") != std::string::npos; };
  if (!wait_until(started, std::chrono::seconds(10), kPollStep))
    error_ = "avahi-daemon did not start: " + slurp(dir + "/avahi.log");
}

// Returns once the child has started, not once the service is announced; wait_published covers
// that. The publisher runs outside the peer namespace and reaches the daemon over the bus. An
// empty string means success.
std::string AvahiPeer::publish(const std::string& name, const std::string& type, uint16_t port,
                               const std::vector<std::string>& txt) {
  const std::string log = dir_ + "/publish-" + std::to_string(publishers_.size()) + ".log";
  std::vector<std::string> argv{"avahi-publish", "-f", "-s", name, type, std::to_string(port)};
  argv.insert(argv.end(), txt.begin(), txt.end());
  auto child = ChildProcess::spawn(argv, {.log_path = log});
  if (!child) return child.error().chain();
  publishers_.push_back(std::move(child).value());
  publish_logs_.push_back(log);
  return {};
}

// The limit applies to each log in turn, so five services at 15 s could take up to 75 s. The first
// one that is not established ends the wait and its log is returned.
std::string AvahiPeer::wait_published(std::chrono::milliseconds limit) {
  for (const auto& log : publish_logs_)
    if (!wait_until([&] { return slurp(log).find("Established") != std::string::npos; }, limit, kPollStep))
      return "avahi-publish: " + slurp(log);
  return {};
}

}  // namespace vm::test
