// Peers for the discovery tests and benchmark, each inside a network namespace the
// caller made: a scripted SSDP responder with a description server, gmediarender, and
// a private D-Bus system bus with avahi-daemon and avahi-publish.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cast/discovery.h"
#include "cast/hub.h"
#include "core/subprocess.h"

namespace vm::test {

// Runs discover() (or only the scan, when `scan_only`) on a thread of namespace `ns`,
// with a pool whose threads live there too. Returns the elapsed time as well.
struct DiscoveryRun {
  std::vector<CastDevice> devices;  // discover()'s result
  ScanOutcome scan;                 // scan_only
  std::chrono::milliseconds elapsed{0};
  std::string error;  // the namespace could not be joined
};
DiscoveryRun discover_in(const std::string& ns, CastHub& hub, DiscoveryOptions options);
DiscoveryRun scan_in(const std::string& ns, DiscoveryOptions options);

// An HTTP server and an SSDP responder in one namespace. Every M-SEARCH received is
// answered with the scripted datagrams; the server answers canned pages by path and
// counts requests. `hang_port` accepts connections and never answers.
class ScriptedRenderers {
 public:
  struct Page {
    int status = 200;
    std::string body;
  };
  // `ip` is this namespace's address, which the LOCATIONs use.
  ScriptedRenderers(const std::string& ns, std::string ip, std::map<std::string, Page> pages);
  ~ScriptedRenderers();
  const std::string& error() const { return error_; }

  std::string url(const std::string& path) const;       // on the page server
  std::string hang_url(const std::string& path) const;  // on the silent listener
  // The datagrams sent in answer to each M-SEARCH, in order, from `ip` (also when it
  // is not the interface's first address), `delay` after the search arrived.
  void set_replies(std::vector<std::string> replies, std::chrono::milliseconds delay = {});
  int requests(const std::string& path) const;
  // Searches received, and whether each was exactly the expected request.
  int searches() const { return searches_; }
  std::vector<std::string> search_payloads() const;

 private:
  void serve_http();
  void serve_ssdp();

  std::string ip_, error_;
  std::map<std::string, Page> pages_;
  int http_fd_ = -1, hang_fd_ = -1, ssdp_fd_ = -1, reply_fd_ = -1;
  std::chrono::milliseconds reply_delay_{0};
  uint16_t http_port_ = 0, hang_port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> replies_;
  std::map<std::string, int> requests_;
  std::vector<std::string> payloads_;
  std::atomic<int> searches_{0};
  std::thread http_thread_, ssdp_thread_;
};

// gmediarender on interface vm0 of `ns`, until destroyed. ready() waits until its
// description is served.
class Gmediarender {
 public:
  // Its log goes to `log_dir`.
  Gmediarender(const std::string& ns, const std::string& friendly_name, const std::string& ip, uint16_t port,
               const std::string& log_dir);
  const std::string& error() const { return error_; }
  std::string location() const;
  bool ready(std::chrono::milliseconds limit) const;
  std::string log() const;

 private:
  std::string ns_, ip_, error_, log_;
  uint16_t port_;
  ChildProcess child_;
};

// A private system bus and an avahi-daemon limited to vm0 of `ns` (private
// /run/avahi-daemon and /etc/avahi/services through a mount namespace). Sets
// DBUS_SYSTEM_BUS_ADDRESS for this process and its children.
class AvahiPeer {
 public:
  AvahiPeer(const std::string& ns, const std::string& dir);
  const std::string& error() const { return error_; }
  // Starts avahi-publish -s NAME TYPE PORT TXT...
  std::string publish(const std::string& name, const std::string& type, uint16_t port,
                      const std::vector<std::string>& txt);
  // Waits until every service published is established; empty, else why not.
  std::string wait_published(std::chrono::milliseconds limit);

 private:
  std::string dir_, error_;
  std::vector<std::string> publish_logs_;
  ChildProcess bus_, daemon_;
  std::vector<ChildProcess> publishers_;
};

}  // namespace vm::test
