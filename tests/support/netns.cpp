/*
 * Makes and deletes network namespaces by running `ip` or the netns-pair script as child
 * processes, and runs callbacks inside a namespace on a short-lived thread. Errors travel as
 * strings, empty meaning success. The two scoped classes keep the string from their constructor,
 * and it decides whether the destructor deletes anything, so a caller checks error() before
 * relying on the names.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/subprocess.h"
#include "support/test_env.h"

namespace vm::test {

namespace {

std::string run_tool(const std::vector<std::string>& argv) {
  auto r = run_process(argv, {.timeout = std::chrono::milliseconds(20000)});
  if (!r) return r.error().chain();
  if (!r->success()) return argv[0] + " failed: " + r->output;
  return {};
}

std::string netns_pair_script() { return source_dir() + "/scripts/netns-pair"; }

}  // namespace

std::string unique_netns_name(const std::string& tag) {
  // The pid keeps test processes that run side by side apart, the counter the calls within one:
  // the first call for tag "np" in process 4242 gives "vmt-np-4242-0".
  static std::atomic<int> counter{0};
  return "vmt-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

std::string run_in_netns(const std::string& name, const std::function<void()>& fn) {
  std::string error;
  std::thread t([&] {
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "open netns " + name + ": " + strerror(errno);
      return;
    }
    // setns with CLONE_NEWNET moves only this thread.
    int rc = setns(fd, CLONE_NEWNET);
    // Saved before close(), which may overwrite errno.
    int err = errno;
    close(fd);
    if (rc != 0) {
      error = "setns " + name + ": " + strerror(err);
      return;
    }
    fn();
  });
  // The lambda writes to `error` by reference, so the thread must end before it is read.
  t.join();
  return error;
}

std::string ip_in(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv);
}

ScopedNetns::ScopedNetns(const std::string& tag) : name_(unique_netns_name(tag)) {
  error_ = run_tool({"ip", "netns", "add", name_});
}

ScopedNetns::~ScopedNetns() {
  // After a failed add, the name is not this object's to delete.
  if (error_.empty()) (void)run_tool({"ip", "netns", "delete", name_});
}

NetnsPair::NetnsPair(const std::string& tag, std::string addr_a, std::string addr_b)
    : a_(unique_netns_name(tag + "a")), b_(unique_netns_name(tag + "b")) {
  error_ = run_tool({netns_pair_script(), "create", a_, b_, addr_a, addr_b});
}

NetnsPair::~NetnsPair() {
  if (error_.empty()) (void)run_tool({netns_pair_script(), "destroy", a_, b_});
}

}  // namespace vm::test
